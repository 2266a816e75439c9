/*
 * Splits text with empty pieces kept, so n delimiters give n + 1 pieces and an empty text gives
 * one.
 */
#include "corelib/log.h"
#include "corelib/str_util.h"
#include "corelib/string_internal.h"

namespace {
constexpr char kUnit[] = "string_sep";
}  // namespace

int ALIBCStrSep(const char* szText, const char* szDelim, SzList** ppList) {
    if (!szText || !szDelim || !ppList || !*ppList) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return alibc_str::Split(szText, szDelim, true, ppList);
}
