/*
 * Lower-cases ASCII letters byte by byte, leaving all other bytes as they are.
 */
#include <cstring>

#include "corelib/log.h"
#include "corelib/str_util.h"

namespace {
constexpr char kUnit[] = "string_case_lower";
}  // namespace

char* ALIBCStrCaseLower(char* szText, char* szDst, int cbDst) {
    if (!szText) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    size_t len = strlen(szText);
    char* out = szText;
    if (szDst) {
        // A negative size is tested before the cast, which would turn it into a huge one.
        if (cbDst < 0 || static_cast<size_t>(cbDst) < len + 1) {
            ALIBC_ERR(ALIBC_ERR_BUFFER_TOO_SMALL);
            return nullptr;
        }
        out = szDst;
    }
    // Running to len inclusive copies the NUL too.
    for (size_t i = 0; i <= len; ++i) {
        char c = szText[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}
