/*
 * Wraps libsodium's Ed25519 calls, each function first making sure through AuthSodiumReady that
 * the library can be used and returning false if not.
 */
#include "auth/signing.h"

#include <cstring>

#include "auth/file_hash.h"

bool AuthMakeKeyPair(AUTH_KEY_PAIR* pPair) {
    if (!AuthSodiumReady()) return false;
    return crypto_sign_keypair(pPair->publicKey.data(), pPair->secretKey.data()) == 0;
}

bool AuthSign(std::string_view manifest, const std::array<uint8_t, AUTH_SECRET_KEY_BYTES>& secretKey,
              AUTH_SIGNATURE* pSig) {
    if (!AuthSodiumReady()) return false;
    // The public key is taken out of the secret key instead of being passed in, so the key id
    // stored below belongs to the key that signed.
    AuthPublicKey publicKey{};
    if (crypto_sign_ed25519_sk_to_pk(publicKey.data(), secretKey.data()) != 0) return false;
    // The null pointer is for the signature length, which is fixed for Ed25519.
    if (crypto_sign_detached(pSig->signature.data(), nullptr, reinterpret_cast<const unsigned char*>(manifest.data()),
                             manifest.size(), secretKey.data()) != 0)
        return false;
    pSig->keyId = AuthKeyId(publicKey);
    return true;
}

bool AuthCheckSignature(std::string_view manifest, const AuthSignatureBytes& sig, const AuthPublicKey& publicKey) {
    if (!AuthSodiumReady()) return false;
    return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(manifest.data()),
                                       manifest.size(), publicKey.data()) == 0;
}
