// auth/signing: Ed25519 detached signatures over a manifest's exact bytes
// (libsodium crypto_sign_detached), the one signer and the one checker that
// the maker's tool and the appliance share.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "auth/key_id.h"

using AuthSignatureBytes = std::array<uint8_t, AUTH_SIGNATURE_BYTES>;

// One line of the signature file: the signer's key id and its signature.
struct AUTH_SIGNATURE {
    std::string keyId;
    AuthSignatureBytes signature{};
};

// A new key pair (libsodium's key generation).
struct AUTH_KEY_PAIR {
    AuthPublicKey publicKey{};
    std::array<uint8_t, AUTH_SECRET_KEY_BYTES> secretKey{};
};
[[nodiscard]] bool AuthMakeKeyPair(AUTH_KEY_PAIR* pPair);

// Signs the manifest bytes with a secret key (libsodium's 64-byte form,
// whose second half is the public key); the key id is that key's id.
[[nodiscard]] bool AuthSign(std::string_view manifest, const std::array<uint8_t, AUTH_SECRET_KEY_BYTES>& secretKey,
                            AUTH_SIGNATURE* pSig);

// Whether sig is a valid signature of the manifest bytes by publicKey.
[[nodiscard]] bool AuthCheckSignature(std::string_view manifest, const AuthSignatureBytes& sig,
                                      const AuthPublicKey& publicKey);
