/*
 * Hashes the raw key bytes and hexes just the first 16 / 2 = 8 digest bytes.
 */
#include "auth/key_id.h"

#include "auth/fields.h"
#include "auth/file_hash.h"

std::string AuthKeyId(const AuthPublicKey& publicKey) {
    AuthDigest digest = AuthHashBytes(
        std::string_view(reinterpret_cast<const char*>(publicKey.data()), publicKey.size()));
    return AuthHex(digest.data(), AUTH_KEY_ID_DIGITS / 2);
}
