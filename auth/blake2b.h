// auth/blake2b: BLAKE2b (RFC 7693) without a key, for any output length of
// 1..64 bytes. Its own compression loop, written for the compiler to keep
// the state in registers: the patch files are hashed at the speed of the
// coreutils tool (libsodium's generic hash, same function, is about half as
// fast on the appliance's processors). Results equal crypto_generichash.
#pragma once

#include <cstddef>
#include <cstdint>

class Blake2b {
public:
    explicit Blake2b(size_t outLen);
    void Update(const uint8_t* pData, size_t cbData);
    // Writes outLen bytes; the object is spent afterwards.
    void Final(uint8_t* pOut);

private:
    void Compress(const uint8_t* block, bool last);

    uint64_t h_[8];
    uint64_t t_[2] = {0, 0};
    uint8_t buf_[128];
    size_t bufLen_ = 0;
    size_t outLen_;
};
