#include <cstring>

#include "corelib/list_internal.h"
#include "corelib/log.h"
#include "corelib/sz_list.h"

namespace {
constexpr char kUnit[] = "list_remove";
}  // namespace

const char* ALIBCSzListRemove(SzList* pList, int idx) {
    if (!pList || pList->nItem <= 0 || idx < 0 || idx >= pList->nItem) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char** items = pList->Items();
    char* szRemoved = items[idx];
    memmove(items + idx, items + idx + 1, sizeof(char*) * static_cast<size_t>(pList->nItem - idx - 1));
    pList->nItem -= 1;
    // Only the pointer slot comes back; the string bytes stay unreferenced
    // until the next growth leaves them behind.
    pList->cbFree += alibc_list::kPtrSize;
    return szRemoved;
}
