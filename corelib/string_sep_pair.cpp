/*
 * Turns one "key=value" text into two list items, working on copies so that szText stays
 * unchanged.
 */
#include <cstring>
#include <string>

#include "corelib/log.h"
#include "corelib/str_util.h"

namespace {
constexpr char kUnit[] = "string_sep_pair";
}  // namespace

int ALIBCStrSepPair(const char* szText, SzList** ppList) {
    if (!szText || !ppList || !*ppList) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Only the first '=' splits: "a = b=c" gives "a" and "b=c".
    const char* szEq = strchr(szText, '=');
    if (!szEq) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string key(szText, static_cast<size_t>(szEq - szText));
    std::string value(szEq + 1);
    // The trim shortens the buffer in place, and resize then brings the string's own length into
    // line.
    key.resize(static_cast<size_t>(ALIBCStrTrimSpace(key.data(), nullptr)));
    value.resize(static_cast<size_t>(ALIBCStrTrimSpace(value.data(), nullptr)));
    // Only the key must be non-empty; "k=" pushes "k" and an empty value.
    if (key.empty()) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (ALIBCSzListPush(ppList, key.c_str()) < 0) return -1;
    if (ALIBCSzListPush(ppList, value.c_str()) < 0) {
        // A key without its value would shift every later pair.
        int saved = ALIBCErrGet();
        (void)ALIBCSzListRemove(*ppList, (*ppList)->nItem - 1);
        ALIBC_ERR(saved);
        return -1;
    }
    return 0;
}
