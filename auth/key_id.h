// auth/key_id: the id of an Ed25519 public key, as the signature file and
// the trust store name it: the first 8 bytes of BLAKE2b-256 of the 32-byte
// key, 16 lower-case hex digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sodium.h>

inline constexpr size_t AUTH_PUBLIC_KEY_BYTES = crypto_sign_PUBLICKEYBYTES;  // 32
inline constexpr size_t AUTH_SECRET_KEY_BYTES = crypto_sign_SECRETKEYBYTES;  // 64
inline constexpr size_t AUTH_SIGNATURE_BYTES = crypto_sign_BYTES;            // 64
inline constexpr size_t AUTH_KEY_ID_DIGITS = 16;

using AuthPublicKey = std::array<uint8_t, AUTH_PUBLIC_KEY_BYTES>;

std::string AuthKeyId(const AuthPublicKey& publicKey);
