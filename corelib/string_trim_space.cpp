/*
 * Trims blanks and then one enclosing pair of double quotes, so a quoted " a " keeps its inner
 * spaces.
 */
#include "corelib/log.h"
#include "corelib/str_util.h"
#include "corelib/string_internal.h"

namespace {
constexpr char kUnit[] = "string_trim_space";
}  // namespace

int ALIBCStrTrimSpace(char* szText, char* szDst) {
    if (!szText) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int len = alibc_str::TrimChars(szText, szDst, " \t\n\r", true);
    if (len < 0) ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
    return len;
}
