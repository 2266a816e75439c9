// The values of one line of a "checksum.ardo" file: the cksum numbers of a
// listed file (fields 1 and 2) and its sampled 4-byte signature (fields 4
// and 5).
//
// A line reads
//     <cksum> <size> <name> <size + sample offset> <sample>
// and its writer composes it as "%s %ld %ld\n" over the cksum output line
// (ARDOCksumOutput) and the two numbers that ARDOCksumSample returns.
//
// These functions return 0 or one of the ALIBC_ERR_* codes and record
// nothing in the error state.
#pragma once

#include <cstdint>

#include "corelib/error_log_set.h"

// Fixed parts of the format: field 5 (and the offset put into field 4) of
// the kinds of file whose content is not sampled.
constexpr long kArdoCksumSampleEmpty = 2767;
constexpr long kArdoCksumSampleBlock = 2552;
constexpr long kArdoCksumOffsetBlock = 117;
constexpr long kArdoCksumSampleChar = 1814;
constexpr long kArdoCksumOffsetChar = 130;
constexpr long kArdoCksumSampleFifo = 1824;
constexpr long kArdoCksumOffsetFifo = 51;

// The POSIX cksum CRC and byte count of a file's content (what the cksum
// tool prints without options). ALIBC_ERR_OPEN when it cannot be opened,
// ALIBC_ERR_READ when reading it fails (a directory, for one).
[[nodiscard]] int ARDOCksumFile(const char* szPath, uint32_t* pCrc, uint64_t* pcbSize);

// The output line of the cksum tool for the file szPath, printed under the
// name szName: "<crc> <size> <name>", no newline. 0, a code of
// ARDOCksumFile, ALIBC_ERR_BAD_PARAMETER for a missing argument, or
// ALIBC_ERR_BUFFER_TOO_SMALL when the line does not fit cbLine bytes.
[[nodiscard]] int ARDOCksumOutput(const char* szPath, const char* szName, char* szLine, int cbLine);

// Compares the first line of a cksum output text with fields 1 and 2 of a
// checksum line, as exact text. 0 on a match; ALIBC_ERR_OPEN when there is
// no output at all; ALIBC_ERR_CKSUM_MISMATCH when the output is empty, its
// first line is empty or lacks a second token, or a token differs.
[[nodiscard]] int ARDOCksumCompareOutput(const char* szOutput, const char* szCksum, const char* szSize);

// The sampled signature of szPath (a symbolic link is not followed).
// *pOffset is read on entry: the value of field 4 for a checker, or a
// negative value for a writer, who gets a random offset. On success
// *pOffset is the (moved) sample offset, *pSample the sample and *pSize the
// size; on failure nothing is stored.
//   ALIBC_ERR_STAT          the status cannot be queried
//   ALIBC_ERR_CKSUM_OFFSET  field 4 is below the file size
//   ALIBC_ERR_OPEN          the file cannot be opened for reading
//   ALIBC_ERR_SEEK          the sample position cannot be reached
//   ALIBC_ERR_READ          fewer sample bytes than expected could be read
[[nodiscard]] int ARDOCksumSample(const char* szPath, long* pOffset, long* pSample, long* pSize);
