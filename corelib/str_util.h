// Small string helpers that trim, split and rewrite text in place and feed
// the string lists (corelib/sz_list.h).
//
// Failures are recorded in the error state (corelib/error_log_set.h).
#pragma once

#include "corelib/sz_list.h"

// Removes leading and trailing space, tab, newline and carriage return, then
// one enclosing pair of double quotes when what remains has at least two
// characters and starts and ends with one. The result goes to szDst, or back
// into szText when szDst is null or szText. A destination starting inside the
// text (not at its start) is refused (ALIBC_ERR_BAD_PARAMETER). Returns the
// new length or -1.
int ALIBCStrTrimSpace(char* szText, char* szDst);

// The same with the characters of szChars (default " \t\n\r"); never removes
// quotes.
int ALIBCStrTrim(char* szText, char* szDst, const char* szChars);

// Splits a copy of szText at every character of szDelim, pushes the non-empty
// pieces in order and returns their number, or -1.
int ALIBCStrTok(const char* szText, const char* szDelim, SzList** ppList);

// Like ALIBCStrTok but keeps empty pieces ("a,,b" gives three).
int ALIBCStrSep(const char* szText, const char* szDelim, SzList** ppList);

// Splits at the first '=', trims both halves with ALIBCStrTrimSpace and
// pushes key then value; 0, or -1 (ALIBC_ERR_BAD_PARAMETER when there is no
// '=' or the key is empty; the list is left as it was on every failure).
int ALIBCStrSepPair(const char* szText, SzList** ppList);

// Lower-cases the ASCII letters of szText into szDst (cbDst bytes), or in
// place when szDst is null, and returns the result; null with
// ALIBC_ERR_BUFFER_TOO_SMALL when szDst cannot hold the text and its NUL.
char* ALIBCStrCaseLower(char* szText, char* szDst, int cbDst);

// Replaces the first occurrence of szOld by szNew, into szDst (cbDst bytes)
// or in place when szDst is null (cbDst is then the capacity of szText).
// Returns 1 when replaced, 0 when szOld does not occur (szDst then receives
// the text unchanged), -1 with ALIBC_ERR_BUFFER_TOO_SMALL when cbDst is
// below strlen(szText) + 1 + strlen(szNew) - strlen(szOld), checked first.
int ALIBCStrReplace(char* szText, const char* szOld, const char* szNew, char* szDst, int cbDst);
