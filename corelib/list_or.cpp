#include "corelib/list_internal.h"
#include "corelib/log.h"
#include "corelib/sz_list.h"

namespace {
constexpr char kUnit[] = "list_or";
}  // namespace

SzList* ALIBCSzListOr(SzList** ppDst, const SzList* pSrc, int flags) {
    if (!ppDst || !*ppDst || !pSrc || flags != 0) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    alibc_list::DropPlaceholders(*ppDst);
    // The source may be the destination itself: then nothing is missing and
    // nothing is pushed, so no growth can free it under the loop.
    int count = pSrc->nItem;
    for (int i = 0; i < count; ++i) {
        if (pSrc->IsPlaceholder(i)) continue;
        const char* szItem = pSrc->Items()[i];
        if (ALIBCSzListFind(*ppDst, szItem) >= 0) continue;
        if (ALIBCSzListPush(ppDst, szItem) < 0) return nullptr;
    }
    return *ppDst;
}
