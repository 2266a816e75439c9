// Sectioned key-value files ("[name]" header lines) and whole-file reads and
// writes through the string containers (corelib/sz_list.h,
// corelib/sz_hash.h).
//
// A section runs from its header line to the next line whose first byte is
// '[' (or the end of the file). Its name is the text between the first '['
// and the last ']' of the header, exactly as written; names compare exactly.
//
// Every operation returns a negative value on failure and records the reason
// in the error state (corelib/error_log_set.h): ALIBC_ERR_BAD_PARAMETER for
// missing arguments, ALIBC_ERR_OPEN for a file that cannot be opened, the
// container codes when a list or hash cannot grow.
#pragma once

#include <cstdio>

#include "corelib/sz_hash.h"
#include "corelib/sz_list.h"

// 1 when szLine is exactly "[" szSection "]" followed by nothing but
// whitespace, else 0.
[[nodiscard]] int ALIBCFileMatchSection(const char* szLine, const char* szSection);

// Pushes the name of every section header of szFile in file order and
// returns the list's count afterwards (earlier items included), or -1. A
// header longer than 1023 bytes ends the listing with -1.
int ALIBCFileEnumSection(const char* szFile, SzList** ppList);

// Stores every "key=value" line of the first section named szSection
// (trimmed; a later key overwrites an earlier one; comment lines are not
// special) and returns the hash's entry count afterwards, or -1. A missing
// section adds nothing.
int ALIBCFileGetSection(const char* szFile, const char* szSection, SzHash** ppHash);

// Copies the value of szKey in section szSection into szValue, cut to
// cbValue - 1 bytes. 0, or -1 (ALIBC_ERR_SECTION_NOT_FOUND,
// ALIBC_ERR_NOT_FOUND, ALIBC_ERR_BAD_PARAMETER, ...).
int ALIBCFileGetSectionValue(const char* szFile, const char* szSection, const char* szKey, char* szValue,
                             int cbValue);

// Reads "key<sep>value" lines, the separator being any character of szSep
// (leading separators skipped; lines starting with ';' or '#' skipped), into
// the hash. Without wanted keys (null or an empty list) every entry is
// stored, the last one winning; with wanted keys only those, the first
// occurrence winning, and reading stops once all were found. Returns the
// hash's entry count afterwards, or -1.
int ALIBCFileGetKeys(const char* szFile, const SzList* pWanted, SzHash** ppHash, const char* szSep);

// Replaces the content of szFile with one szFormat line (default "%s=%s\n")
// per hash entry, in slot order. The new content is complete and synced
// before it replaces the old file; a symbolic link in place of the file is
// refused. 0 or -1.
int ALIBCFileSetPair(const char* szFile, const SzHash* pHash, const char* szFormat);

// Writes "[szSection]\n" when a section is given, then one szFormat line
// (default "%s=%s\n") per entry of pHash (if any), in slot order. 0 or -1
// (ALIBC_ERR_WRITE).
int ALIBCFileHash2File(FILE* fp, const char* szSection, const SzHash* pHash, const char* szFormat);
