// Shared internals of the string units.
#pragma once

#include "corelib/sz_list.h"

namespace alibc_str {

// Trims the characters of szSet from both ends of szText (then one enclosing
// pair of double quotes when bQuotes) and writes the result to szDst, or in
// place when szDst is null. Returns the new length, or -1 when szDst starts
// inside the text after its first byte. Arguments are not checked.
int TrimChars(char* szText, char* szDst, const char* szSet, bool bQuotes);

// Splits szText at every character of szDelim and pushes the pieces (empty
// ones only when bKeepEmpty); returns their number, or -1 when a push fails
// (the list keeps the pieces pushed before).
int Split(const char* szText, const char* szDelim, bool bKeepEmpty, SzList** ppList);

}  // namespace alibc_str
