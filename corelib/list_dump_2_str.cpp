/*
 * Joins a list's strings with a separator into the caller's buffer and returns the length without
 * the NUL.
 */
#include <cstring>

#include "corelib/log.h"
#include "corelib/sz_list.h"

namespace {
constexpr char kUnit[] = "list_dump_2_str";
}  // namespace

int ALIBCSzListDump2Str(const SzList* pList, const char* szSep, char* szBuf, int cbBuf) {
    if (!pList || !szSep || !szBuf || cbBuf < 1) {
        LOG_E("Parameter error");
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The copies below bring no terminator, so the NUL comes from this fill.
    memset(szBuf, 0, static_cast<size_t>(cbBuf));
    size_t sepLen = strlen(szSep);
    size_t total = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        const char* szItem = pList->Items()[i];
        size_t itemLen = strlen(szItem);
        size_t addSep = i > 0 ? sepLen : 0;
        size_t pos = total;
        // For "a" and "bc" joined by ", " the total goes from 1 to 5, so cbBuf must be at least 6.
        total += addSep + itemLen;
        // The joined text and its NUL must fit.
        if (total >= static_cast<size_t>(cbBuf)) {
            // Items that did fit remain in the buffer, still terminated.
            ALIBC_ERR(ALIBC_ERR_LIST_TOO_LONG);
            return -1;
        }
        memcpy(szBuf + pos, szSep, addSep);
        memcpy(szBuf + pos + addSep, szItem, itemLen);
    }
    return static_cast<int>(total);
}
