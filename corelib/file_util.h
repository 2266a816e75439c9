// Small file-system helpers: regular-file and directory tests, marker files,
// directory listings and reading a file into a string list.
//
// Failures are recorded in the error state (corelib/error_log_set.h).
#pragma once

#include <sys/stat.h>

#include <string>

#include "corelib/sz_list.h"

// Kind flags of ALIBCFileEnumDir.
inline constexpr int ALIBC_ENUM_DIR = 0x40;
inline constexpr int ALIBC_ENUM_REG = 0x80;

// 1 when szPath (following symbolic links) is an existing regular file, else
// 0. Records nothing.
[[nodiscard]] int ALIBCFileIsRegFile(const char* szPath);

// 0 when szPath is already a regular file (left untouched) or was created
// empty, else -1. A symbolic link that leads nowhere is not followed.
int ALIBCFileTouch(const char* szPath);

// 1 when szPath is a directory, else 0. szPath must be absolute and longer
// than "/" (ALIBC_ERR_BAD_PARAMETER); a missing path gives 0 without a code,
// other status failures record ALIBC_ERR_STAT.
[[nodiscard]] int ALIBCFileCheckDir(const char* szPath);

// Pushes the names of the entries of szDir (directories with ALIBC_ENUM_DIR,
// regular files with ALIBC_ENUM_REG, both with neither), in directory order,
// keeping only names that contain szPattern when one is given. Returns the
// list's count afterwards, or -1.
int ALIBCFileEnumDir(const char* szDir, const char* szPattern, SzList** ppList, int flags);

// Pushes every line of szFile as read, newline included; a line longer than
// 1023 bytes arrives as several items. 0 at the end of the file, -1 when
// reading stopped earlier or failed.
int ALIBCFileReadLines(const char* szFile, SzList** ppList);

// Whether a directory entry exists at path: a symbolic link counts, wherever
// it leads.
inline bool PathEntryExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Whether path leads to something, symbolic links followed.
inline bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}
