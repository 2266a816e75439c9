#include <climits>
#include <cstring>

#include "corelib/list_internal.h"
#include "corelib/log.h"
#include "corelib/sz_list.h"

namespace {
constexpr char kUnit[] = "list_expand";
}  // namespace

namespace alibc_list {

UniqueList Grown(const SzList* pList, long long cbNeed) {
    // Bytes the packed copy uses: the pointer table and the strings of the
    // real items (placeholders share the new block's empty string).
    long long cbUsed = kSzListHeaderSize + static_cast<long long>(pList->nItem) * kPtrSize;
    for (int i = 0; i < pList->nItem; ++i) {
        if (!pList->IsPlaceholder(i)) cbUsed += static_cast<long long>(strlen(pList->Items()[i])) + 1;
    }
    // Doubling the block until the insertion fits gives the same block as
    // growing step by step, with one copy instead of several.
    long long cbTotal = pList->cbTotal;
    do {
        cbTotal *= 2;
        if (cbTotal > INT_MAX) {
            ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    } while (cbTotal - cbUsed < cbNeed);

    UniqueList grown = NewBlock(static_cast<int>(cbTotal), pList->sortMode);
    if (!grown) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    char** items = grown->Items();
    for (int i = 0; i < pList->nItem; ++i) {
        if (pList->IsPlaceholder(i)) {
            items[i] = grown->szEmpty;
        } else {
            const char* szItem = pList->Items()[i];
            items[i] = StoreText(grown.get(), szItem, strlen(szItem));
        }
    }
    grown->nItem = pList->nItem;
    grown->cbFree = static_cast<int>(grown->pStrStart - reinterpret_cast<char*>(items + grown->nItem));
    return grown;
}

void DropPlaceholders(SzList* pList) {
    char** items = pList->Items();
    int kept = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        if (items[i] != pList->szEmpty) items[kept++] = items[i];
    }
    pList->cbFree += (pList->nItem - kept) * kPtrSize;
    pList->nItem = kept;
}

}  // namespace alibc_list
