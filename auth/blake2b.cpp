/*
 * Hashes a byte stream with unkeyed BLAKE2b, 128 bytes at a time. The constructor seeds the eight
 * chaining words, Update feeds whole blocks to Compress and keeps the rest in buf_, and Final pads
 * what is left and compresses it with the last-block flag. Chaining words, byte counter and buffer
 * carry over between calls, so an object handles one message: any number of Update calls, then one
 * Final.
 */
#include "auth/blake2b.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "BLAKE2b words are read little-endian");

namespace {
constexpr uint64_t kIv[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
};

// The last two rows repeat the first two, so that rounds 10 and 11 can index the table directly,
// without taking r modulo 10.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// n must stay within 1..63: with 0 the left shift would be by 64 bits, which is undefined.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Little-endian, as the appliance's processors are.
inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    // memcpy because Update passes input pointers straight to Compress, and these need not be
    // 8-byte aligned.
    memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace

// The arguments a to d are read and assigned several times, so pass plain variables.
#define NAOS_B2B_G(a, b, c, d, x, y)   \
    do {                               \
        a = a + b + (x);               \
        d = Rotr(d ^ a, 32);           \
        c = c + d;                     \
        b = Rotr(b ^ c, 24);           \
        a = a + b + (y);               \
        d = Rotr(d ^ a, 16);           \
        c = c + d;                     \
        b = Rotr(b ^ c, 63);           \
    } while (0)

Blake2b::Blake2b(size_t outLen) : outLen_(outLen) {
    memcpy(h_, kIv, sizeof h_);
    // The output length enters the first chaining word, so a 32-byte hash is not a prefix of a
    // 64-byte one. For outLen 32 the word is xored with 0x01010020.
    h_[0] ^= 0x01010000ull ^ static_cast<uint64_t>(outLen);
}

void Blake2b::Compress(const uint8_t* block, bool last) {
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = Load64(block + 8 * i);
    uint64_t v0 = h_[0], v1 = h_[1], v2 = h_[2], v3 = h_[3], v4 = h_[4], v5 = h_[5], v6 = h_[6], v7 = h_[7];
    uint64_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
    // t_ must already count this block's message bytes, which is why the callers add to it before
    // Compress.
    uint64_t v12 = kIv[4] ^ t_[0], v13 = kIv[5] ^ t_[1];
    uint64_t v14 = last ? ~kIv[6] : kIv[6], v15 = kIv[7];
    // Rounds written out, so that every message index is a constant.
#define NAOS_B2B_ROUND(r)                                                      \
    do {                                                                       \
        NAOS_B2B_G(v0, v4, v8, v12, m[kSigma[r][0]], m[kSigma[r][1]]);         \
        NAOS_B2B_G(v1, v5, v9, v13, m[kSigma[r][2]], m[kSigma[r][3]]);         \
        NAOS_B2B_G(v2, v6, v10, v14, m[kSigma[r][4]], m[kSigma[r][5]]);        \
        NAOS_B2B_G(v3, v7, v11, v15, m[kSigma[r][6]], m[kSigma[r][7]]);        \
        NAOS_B2B_G(v0, v5, v10, v15, m[kSigma[r][8]], m[kSigma[r][9]]);        \
        NAOS_B2B_G(v1, v6, v11, v12, m[kSigma[r][10]], m[kSigma[r][11]]);      \
        NAOS_B2B_G(v2, v7, v8, v13, m[kSigma[r][12]], m[kSigma[r][13]]);       \
        NAOS_B2B_G(v3, v4, v9, v14, m[kSigma[r][14]], m[kSigma[r][15]]);       \
    } while (0)
    NAOS_B2B_ROUND(0);
    NAOS_B2B_ROUND(1);
    NAOS_B2B_ROUND(2);
    NAOS_B2B_ROUND(3);
    NAOS_B2B_ROUND(4);
    NAOS_B2B_ROUND(5);
    NAOS_B2B_ROUND(6);
    NAOS_B2B_ROUND(7);
    NAOS_B2B_ROUND(8);
    NAOS_B2B_ROUND(9);
    NAOS_B2B_ROUND(10);
    NAOS_B2B_ROUND(11);
#undef NAOS_B2B_ROUND
    h_[0] ^= v0 ^ v8;
    h_[1] ^= v1 ^ v9;
    h_[2] ^= v2 ^ v10;
    h_[3] ^= v3 ^ v11;
    h_[4] ^= v4 ^ v12;
    h_[5] ^= v5 ^ v13;
    h_[6] ^= v6 ^ v14;
    h_[7] ^= v7 ^ v15;
}

#undef NAOS_B2B_G

// Given 300 bytes on an empty buffer, two blocks are compressed from the input (300, 172, 44 left)
// and 44 bytes are kept. Given exactly 128, nothing is compressed yet. Zero bytes change nothing.
void Blake2b::Update(const uint8_t* pData, size_t cbData) {
    while (cbData > 0) {
        // A full buffer is compressed only once more bytes follow: the last
        // block must be compressed with the final flag.
        if (bufLen_ == sizeof buf_) {
            t_[0] += sizeof buf_;
            // The unsigned sum is below the amount just added exactly when it wrapped, and then
            // the carry goes into the high word.
            if (t_[0] < sizeof buf_) ++t_[1];
            Compress(buf_, false);
            bufLen_ = 0;
        }
        // Whole blocks straight from the input while more bytes follow them.
        while (bufLen_ == 0 && cbData > sizeof buf_) {
            t_[0] += sizeof buf_;
            if (t_[0] < sizeof buf_) ++t_[1];
            Compress(pData, false);
            pData += sizeof buf_;
            cbData -= sizeof buf_;
        }
        size_t take = sizeof buf_ - bufLen_;
        if (take > cbData) take = cbData;
        memcpy(buf_ + bufLen_, pData, take);
        bufLen_ += take;
        pData += take;
        cbData -= take;
    }
}

void Blake2b::Final(uint8_t* pOut) {
    t_[0] += bufLen_;
    if (t_[0] < bufLen_) ++t_[1];
    // The padding is not counted in t_. An empty message still compresses one block, all zero,
    // with counter 0.
    memset(buf_ + bufLen_, 0, sizeof buf_ - bufLen_);
    Compress(buf_, true);
    uint8_t full[64];
    memcpy(full, h_, sizeof full);
    memcpy(pOut, full, outLen_);
}
