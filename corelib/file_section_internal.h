// Shared internals of the section units.
#pragma once

#include <cstring>
#include <string_view>

#include "corelib/sz_hash.h"

namespace alibc_section {

// The C view of a line as read: it ends at an embedded NUL, like every
// string the readers hand on.
inline std::string_view CView(std::string_view line) {
    return std::string_view(line.data(), strnlen(line.data(), line.size()));
}

// Reads the entries of the first section named szSection into the hash;
// *pFound tells whether the section exists. Returns the hash's entry count
// afterwards, or -1.
int ReadSection(const char* szFile, const char* szSection, SzHash** ppHash, bool* pFound);

}  // namespace alibc_section
