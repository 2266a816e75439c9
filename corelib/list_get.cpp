/*
 * Returns the list's own pointer without copying, so an insertion that grows the list and frees
 * the old block invalidates it.
 */
#include <cstring>

#include "corelib/list_internal.h"
#include "corelib/log.h"
#include "corelib/sz_list.h"

namespace {
constexpr char kUnit[] = "list_get";
}  // namespace

const char* ALIBCSzListGet(const SzList* pList, int idx) {
    if (!pList || idx < 0 || idx >= pList->nItem) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return pList->Items()[idx];
}
