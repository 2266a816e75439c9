/*
 * Replaces the first match by building the new text aside and then copying it out.
 */
#include <cstring>
#include <string>

#include "corelib/log.h"
#include "corelib/str_util.h"

namespace {
constexpr char kUnit[] = "string_replace";
}  // namespace

int ALIBCStrReplace(char* szText, const char* szOld, const char* szNew, char* szDst, int cbDst) {
    if (!szText || !szOld || !szNew) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    size_t len = strlen(szText);
    size_t oldLen = strlen(szOld);
    size_t newLen = strlen(szNew);
    // Signed, since szOld may be longer than the text. Replacing "b" by "xyz" in "abc" needs 3 + 1
    // + 3 - 1 = 6 bytes.
    long long needed = static_cast<long long>(len) + 1 + static_cast<long long>(newLen) - static_cast<long long>(oldLen);
    // The size is checked before looking for the text.
    if (cbDst < needed) {
        ALIBC_ERR(ALIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    char* out = szDst ? szDst : szText;
    // An empty szOld matches at the start, so szNew is put in front.
    const char* szAt = strstr(szText, szOld);
    if (!szAt) {
        if (out != szText) memmove(out, szText, len + 1);
        return 0;
    }
    size_t at = static_cast<size_t>(szAt - szText);
    std::string result;
    result.reserve(static_cast<size_t>(needed));
    // Built apart because writing in place could overwrite the tail before it is read.
    result.append(szText, at).append(szNew, newLen).append(szAt + oldLen);
    memmove(out, result.c_str(), result.size() + 1);
    return 1;
}
