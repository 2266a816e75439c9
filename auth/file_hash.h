// auth/file_hash: the patch file hash, BLAKE2b with a 32-byte output and no
// key (the value of libsodium's crypto_generichash; computed by
// auth/blake2b, which is faster), over bytes or streamed from a
// descriptor with large reads in a fixed buffer, so memory stays bounded
// whatever the file's size. The manifest names it "blake2b-256".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/blake2b.h"

inline constexpr size_t AUTH_HASH_BYTES = 32;
inline constexpr char AUTH_HASH_NAME[] = "blake2b-256";
using AuthDigest = std::array<uint8_t, AUTH_HASH_BYTES>;

// Initialises libsodium once per process; false when it cannot run.
[[nodiscard]] bool AuthSodiumReady();

// An incremental hash.
class AuthHasher {
public:
    AuthHasher();
    void Update(const void* pData, size_t cbData);
    AuthDigest Final();

private:
    Blake2b state_;
};

AuthDigest AuthHashBytes(std::string_view bytes);

// Hashes everything read from fd (from its current offset to the end) into
// *pDigest and its length into *pcbRead. When copyFd is not -1 every byte
// hashed is also written to it, so the copy holds exactly what was hashed.
// Stops after maxBytes + 1 bytes (a file that grows past what it should be
// is not read forever). 0, or -1 with errno.
[[nodiscard]] int AuthHashFd(int fd, AuthDigest* pDigest, uint64_t* pcbRead, int copyFd = -1,
                             uint64_t maxBytes = UINT64_MAX - 1);
