// The CRC of the POSIX cksum algorithm: polynomial 0x04C11DB7, most
// significant bit first, initial value 0, the byte count appended least
// significant byte first (only as many bytes as it needs), the result
// complemented. The numbers are the ones the cksum tool prints without
// options.
//
// Long runs are folded with carry-less multiplication when the processor has
// it (512-bit registers where available, else 128-bit ones); otherwise, and
// for short runs and tails, a slice-by-8 table is used. All give the same
// value.
#pragma once

#include <cstddef>
#include <cstdint>

// Running state over a stream of data. Start at 0, feed every byte in order,
// then finish with the total byte count.
uint32_t ARDOCksumCrcUpdate(uint32_t crc, const void* pData, size_t cbData);
uint32_t ARDOCksumCrcFinish(uint32_t crc, uint64_t cbTotal);

// The whole algorithm over one buffer.
uint32_t ARDOCksumCrcBuffer(const void* pData, size_t cbData);

// The ways of computing, fastest last. Each gives the same value; a method
// the processor lacks falls back to the next slower one.
enum class ArdoCksumCrcMethod {
    kTable,       // slice-by-8
    kClmul,       // folding with 128-bit carry-less multiplication
    kWideClmul,   // folding with 512-bit carry-less multiplication
};
bool ARDOCksumCrcMethodSupported(ArdoCksumCrcMethod method);
uint32_t ARDOCksumCrcUpdateWith(ArdoCksumCrcMethod method, uint32_t crc, const void* pData, size_t cbData);
