/*
 * Inserts a copy of a string into a list and returns the index it got. The space needed is worked
 * out first, the block is replaced by a grown one if it is short, and only then are the pointers
 * moved. Growth changes *ppList, so callers must reread their handle after a call.
 */
#include <cstring>

#include "corelib/list_internal.h"
#include "corelib/log.h"
#include "corelib/sz_list.h"

namespace {
constexpr char kUnit[] = "list_insert";
}  // namespace

int ALIBCSzListInsert(SzList** ppList, int idx, const char* szText) {
    if (!ppList || !*ppList || !szText || idx < 0) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    SzList* pList = *ppList;
    // An ordered list overrides the caller's idx, though a negative one has already been refused.
    // An equal item does not stop the insertion; the new copy goes in at its index.
    if (pList->sortMode != 0) {
        bool found = false;
        idx = alibc_list::SortedPosition(pList, szText, &found);
    }

    size_t len = strlen(szText);
    long long cbNeed = static_cast<long long>(len) + 1 + alibc_list::kPtrSize;
    // An idx past the end also pays for the gap: with nItem 2, idx 5 and 8-byte pointers, "abc"
    // needs 4 + 8 + 24 = 36 bytes.
    if (idx > pList->nItem) cbNeed += static_cast<long long>(idx - pList->nItem) * alibc_list::kPtrSize;

    // The text may lie inside the list itself, so the old block is freed
    // only after the text has been copied into the grown one.
    alibc_list::UniqueList old;
    if (pList->cbFree < cbNeed) {
        alibc_list::UniqueList grown = alibc_list::Grown(pList, cbNeed);
        if (!grown) {
            ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        old.reset(pList);
        pList = grown.release();
        *ppList = pList;
    }

    char* szCopy = alibc_list::StoreText(pList, szText, len);
    char** items = pList->Items();
    if (idx < pList->nItem) {
        memmove(items + idx + 1, items + idx, sizeof(char*) * static_cast<size_t>(pList->nItem - idx));
        pList->nItem += 1;
    } else {
        // Gap slots share the list's empty string, so they cost a pointer each and no string
        // bytes.
        for (int i = pList->nItem; i < idx; ++i) items[i] = pList->szEmpty;
        pList->nItem = idx + 1;
    }
    items[idx] = szCopy;
    pList->cbFree -= static_cast<int>(cbNeed);
    return idx;
}

int ALIBCSzListPush(SzList** ppList, const char* szText) {
    if (!ppList || !*ppList) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return ALIBCSzListInsert(ppList, (*ppList)->nItem, szText);
}
