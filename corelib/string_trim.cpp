/*
 * Holds the trimming shared by both trim functions, and the variant with a caller-chosen set that
 * leaves quotes alone.
 */
#include <cstring>

#include "corelib/log.h"
#include "corelib/str_util.h"
#include "corelib/string_internal.h"

namespace {
constexpr char kUnit[] = "string_trim";
constexpr char kDefaultSet[] = " \t\n\r";
}  // namespace

namespace alibc_str {

int TrimChars(char* szText, char* szDst, const char* szSet, bool bQuotes) {
    size_t len = strlen(szText);
    // Equality with szText is allowed, as it means trimming in place.
    if (szDst && szDst > szText && szDst <= szText + len) return -1;
    const char* begin = szText;
    const char* end = szText + len;
    while (begin < end && strchr(szSet, *begin)) ++begin;
    while (end > begin && strchr(szSet, end[-1])) --end;
    // Two characters are required so that a lone quote is not taken as both ends. Blanks inside
    // the quotes stay.
    if (bQuotes && end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    size_t n = static_cast<size_t>(end - begin);
    char* out = szDst ? szDst : szText;
    // Source and destination overlap when trimming in place, hence memmove.
    memmove(out, begin, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace alibc_str

int ALIBCStrTrim(char* szText, char* szDst, const char* szChars) {
    if (!szText) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int len = alibc_str::TrimChars(szText, szDst, szChars ? szChars : kDefaultSet, false);
    if (len < 0) ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
    return len;
}
