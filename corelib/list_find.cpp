/*
 * Finds strings in a list and switches the list between mode 0 and the ordered mode. A mode 0 list
 * is scanned front to back; any other goes through the binary search, which insertion also uses to
 * choose a slot. That search needs the items in strcmp order, which the sort establishes when it
 * leaves mode 0.
 */
#include <algorithm>
#include <cstring>

#include "corelib/list_internal.h"
#include "corelib/log.h"
#include "corelib/sz_list.h"

namespace {
constexpr char kUnit[] = "list_find";
}  // namespace

namespace alibc_list {

int SortedPosition(const SzList* pList, const char* szText, bool* pFound) {
    char* const* items = pList->Items();
    int low = 0;
    int high = pList->nItem - 1;
    *pFound = false;
    // Items before low sort below szText and items after high sort above it, so an empty range
    // leaves low as the insertion slot. For "b" in {"a", "c"}, mid 0 moves low to 1, mid 1 moves
    // high to 0, and 1 is returned.
    while (low <= high) {
        int mid = (low + high) / 2;
        int cmp = strcmp(szText, items[mid]);
        if (cmp == 0) {
            *pFound = true;
            return mid;
        }
        if (cmp < 0) {
            high = mid - 1;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

}  // namespace alibc_list

int ALIBCSzListFind(const SzList* pList, const char* szText) {
    if (!pList || !szText) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (pList->sortMode != 0) {
        bool found = false;
        int idx = alibc_list::SortedPosition(pList, szText, &found);
        return found ? idx : -1;
    }
    for (int i = 0; i < pList->nItem; ++i) {
        if (!pList->IsPlaceholder(i) && strcmp(pList->Items()[i], szText) == 0) return i;
    }
    return -1;
}

int ALIBCSzListSort(SzList* pList, int mode) {
    if (!pList || (mode != 0 && mode != 1)) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Going back to mode 0 changes only the flag: the items stay in their current order.
    if (mode == 1 && pList->sortMode == 0) {
        alibc_list::DropPlaceholders(pList);
        char** items = pList->Items();
        std::sort(items, items + pList->nItem, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    }
    pList->sortMode = mode;
    return 0;
}
