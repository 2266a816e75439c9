#include "lib/cksum/cksum_crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define ARDO_CKSUM_HAVE_X86 1
#endif

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

// Slice tables: kTables[k][b] is the byte b followed by k + 4 zero bytes,
// reduced: b * x^(32 + 8k) mod P.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80000000u) ? (c << 1) ^ kPoly : (c << 1);
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}
constexpr auto kTables = MakeTables();

inline uint32_t LoadBe32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t UpdateTable(uint32_t crc, const unsigned char* p, size_t n) {
    const auto& t = kTables;
    while (n >= 8) {
        uint32_t c = crc ^ LoadBe32(p);
        crc = t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--)
        crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
    return crc;
}

#ifdef ARDO_CKSUM_HAVE_X86

// x^n mod P, a polynomial of degree below 32.
constexpr uint32_t XPowMod(unsigned n) {
    uint32_t r = 1;
    while (n--)
        r = (r & 0x80000000u) ? (r << 1) ^ kPoly : (r << 1);
    return r;
}

constexpr int kLanes = 8;                       // 16-byte accumulators
constexpr size_t kStride = 16 * kLanes;         // bytes per round
constexpr size_t kMinFold = 2 * kStride;        // shorter runs use the tables

// Folding constants for a distance of d bits: a 128-bit value H*x^64 + L
// moved d bits further is congruent to H*(x^(d+64) mod P) + L*(x^d mod P).
constexpr uint64_t kFoldStrideLo = XPowMod(128 * kLanes);
constexpr uint64_t kFoldStrideHi = XPowMod(128 * kLanes + 64);
constexpr uint64_t kFold128Lo = XPowMod(128);
constexpr uint64_t kFold128Hi = XPowMod(192);

#define ARDO_CKSUM_CLMUL __attribute__((target("pclmul,ssse3")))

// Reverses the 16 bytes, so that the first byte in memory is the most
// significant one.
ARDO_CKSUM_CLMUL inline __m128i ByteSwap(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

ARDO_CKSUM_CLMUL inline __m128i Load(const unsigned char* q) {
    return ByteSwap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
}

ARDO_CKSUM_CLMUL inline __m128i Fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Folds whole 16-byte blocks of a run of at least kMinFold bytes. The 128-bit
// registers hold the data most significant bit first (byte-swapped loads),
// so the carry-less products need no bit reflection. Returns the state after
// the folded prefix and sets *pcbDone to its length.
ARDO_CKSUM_CLMUL uint32_t UpdateClmul(uint32_t crc, const unsigned char* p, size_t n,
                                                             size_t* pcbDone) {
    const __m128i kStrideK = _mm_set_epi64x(static_cast<long long>(kFoldStrideHi), static_cast<long long>(kFoldStrideLo));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    __m128i x[kLanes];
    for (int i = 0; i < kLanes; ++i)
        x[i] = Load(p + 16 * i);
    // The running state enters as the first 32 bits of the message.
    x[0] = _mm_xor_si128(x[0], _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    const unsigned char* q = p + kStride;
    size_t left = n - kStride;

    while (left >= kStride) {
        for (int i = 0; i < kLanes; ++i)
            x[i] = _mm_xor_si128(Fold(x[i], kStrideK), Load(q + 16 * i));
        q += kStride;
        left -= kStride;
    }
    __m128i y = x[0];
    for (int i = 1; i < kLanes; ++i)
        y = _mm_xor_si128(Fold(y, k128), x[i]);
    while (left >= 16) {
        y = _mm_xor_si128(Fold(y, k128), Load(q));
        q += 16;
        left -= 16;
    }
    // y is congruent to the folded message; its CRC from state 0 is the
    // state after the prefix.
    unsigned char bytes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), ByteSwap(y));
    *pcbDone = n - left;
    return UpdateTable(0, bytes, sizeof(bytes));
}

#define ARDO_CKSUM_VCLMUL __attribute__((target("pclmul,ssse3,avx512f,avx512bw,vpclmulqdq")))

constexpr size_t kWideStride = 256;             // four 64-byte registers
constexpr size_t kMinWide = 2 * kWideStride;
constexpr uint64_t kFoldWideLo = XPowMod(8 * kWideStride);
constexpr uint64_t kFoldWideHi = XPowMod(8 * kWideStride + 64);

ARDO_CKSUM_VCLMUL inline __m512i LoadWide(const unsigned char* q) {
    constexpr long long kLo = 0x08090A0B0C0D0E0FLL, kHi = 0x0001020304050607LL;
    const __m512i swap = _mm512_set_epi64(kHi, kLo, kHi, kLo, kHi, kLo, kHi, kLo);
    return _mm512_shuffle_epi8(_mm512_loadu_si512(q), swap);
}

// The same folding on 512-bit registers: each holds four 16-byte blocks that
// fold independently, 256 bytes per round.
ARDO_CKSUM_VCLMUL uint32_t UpdateVclmul(uint32_t crc, const unsigned char* p, size_t n, size_t* pcbDone) {
    constexpr auto kLo = static_cast<long long>(kFoldWideLo), kHi = static_cast<long long>(kFoldWideHi);
    const __m512i k = _mm512_set_epi64(kHi, kLo, kHi, kLo, kHi, kLo, kHi, kLo);
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    __m512i x[4];
    for (int i = 0; i < 4; ++i)
        x[i] = LoadWide(p + 64 * i);
    x[0] = _mm512_xor_si512(x[0], _mm512_zextsi128_si512(_mm_set_epi32(static_cast<int>(crc), 0, 0, 0)));
    const unsigned char* q = p + kWideStride;
    size_t left = n - kWideStride;
    while (left >= kWideStride) {
        for (int i = 0; i < 4; ++i)
            x[i] = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x[i], k, 0x00),
                                             _mm512_clmulepi64_epi128(x[i], k, 0x11), LoadWide(q + 64 * i), 0x96);
        q += kWideStride;
        left -= kWideStride;
    }
    // The sixteen blocks in message order, folded into one.
    alignas(64) __m128i blocks[16];
    for (int i = 0; i < 4; ++i)
        _mm512_store_si512(&blocks[4 * i], x[i]);
    __m128i y = blocks[0];
    for (int i = 1; i < 16; ++i)
        y = _mm_xor_si128(Fold(y, k128), blocks[i]);
    while (left >= 16) {
        y = _mm_xor_si128(Fold(y, k128), Load(q));
        q += 16;
        left -= 16;
    }
    unsigned char bytes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), ByteSwap(y));
    *pcbDone = n - left;
    return UpdateTable(0, bytes, sizeof(bytes));
}

bool HasVclmul() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("vpclmulqdq");
    }();
    return has;
}

bool HasClmul() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    }();
    return has;
}

#endif  // ARDO_CKSUM_HAVE_X86

}  // namespace

bool ARDOCksumCrcMethodSupported(ArdoCksumCrcMethod method) {
    switch (method) {
    case ArdoCksumCrcMethod::kTable:
        return true;
#ifdef ARDO_CKSUM_HAVE_X86
    case ArdoCksumCrcMethod::kClmul:
        return HasClmul();
    case ArdoCksumCrcMethod::kWideClmul:
        return HasVclmul();
#endif
    default:
        return false;
    }
}

uint32_t ARDOCksumCrcUpdateWith(ArdoCksumCrcMethod method, uint32_t crc, const void* pData, size_t cbData) {
    const auto* p = static_cast<const unsigned char*>(pData);
#ifdef ARDO_CKSUM_HAVE_X86
    size_t done = 0;
    if (method == ArdoCksumCrcMethod::kWideClmul && cbData >= kMinWide && HasVclmul())
        crc = UpdateVclmul(crc, p, cbData, &done);
    else if (method != ArdoCksumCrcMethod::kTable && cbData >= kMinFold && HasClmul())
        crc = UpdateClmul(crc, p, cbData, &done);
    p += done;
    cbData -= done;
#else
    (void)method;
#endif
    return UpdateTable(crc, p, cbData);
}

uint32_t ARDOCksumCrcUpdate(uint32_t crc, const void* pData, size_t cbData) {
    return ARDOCksumCrcUpdateWith(ArdoCksumCrcMethod::kWideClmul, crc, pData, cbData);
}

uint32_t ARDOCksumCrcFinish(uint32_t crc, uint64_t cbTotal) {
    for (; cbTotal != 0; cbTotal >>= 8)
        crc = (crc << 8) ^ kTables[0][(crc >> 24) ^ (cbTotal & 0xFF)];
    return ~crc;
}

uint32_t ARDOCksumCrcBuffer(const void* pData, size_t cbData) {
    return ARDOCksumCrcFinish(ARDOCksumCrcUpdate(0, pData, cbData), cbData);
}
