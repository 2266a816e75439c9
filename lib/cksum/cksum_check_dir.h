// Verification of a directory against its checksum file "checksum.ardo".
//
// The file lists the directory's files, one data line each:
//     <cksum> <size> <name> <size + sample offset> <sample>
// fields separated by spaces or tabs (see lib/cksum/cksum_sample.h for what
// each kind of file must hold), optionally ended by a trailer
//     #Ardocksum <sum of sizes> <sum of field 4> <sum of samples>
// after which nothing is read. Any other line, an empty one included, makes
// the file fail.
//
// Both functions return 0 when the directory matches, or the code of the
// first problem found; they record nothing in the error state. Only a
// listed path that cannot be resolved or leaves the directory is logged.
#pragma once

#include "corelib/error_log_set.h"

// The checksum file's name inside a protected directory.
inline constexpr char kArdoCksumFileName[] = "checksum.ardo";
// The word of the trailer line.
inline constexpr char kArdoCksumTrailerWord[] = "Ardocksum";

// Checks szDir against its checksum file with the trailer optional.
// ALIBC_ERR_CKSUM_NO_DIR for a missing or empty directory name.
[[nodiscard]] int ARDOCksumVerifyDir(const char* szDir);

// Checks szDir against its checksum file; with fTrailerRequired set, a file
// without a correct trailer fails.
//   ALIBC_ERR_CKSUM_NO_DIR    no directory, or an empty name
//   ALIBC_ERR_OPEN            the checksum file or a listed file cannot be opened
//   ALIBC_ERR_READ            fewer sample bytes than expected
//   ALIBC_ERR_SEEK            the sample position cannot be reached
//   ALIBC_ERR_STAT            a listed file's status cannot be queried
//   ALIBC_ERR_CKSUM_OFFSET    a line's field 4 is below the file's size
//   ALIBC_ERR_CKSUM_MISMATCH  malformed, empty or incomplete checksum file,
//                             a path leaving the directory, or any value differs
//   ALIBC_ERR_SYSCALL         the checksum of a listed file cannot be computed
[[nodiscard]] int ARDOCksumCheckDir(const char* szDir, int fTrailerRequired);
