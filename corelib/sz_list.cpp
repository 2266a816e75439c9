// The string list: one heap block per list; making, growing, searching,
// changing and joining its items.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "corelib/log.h"
#include "corelib/sz_list.h"

namespace {
// The log unit of each operation, as its log lines and error records name it.
constexpr char kUnitListAlloc[] = "list_alloc";
constexpr char kUnitListExpand[] = "list_expand";
constexpr char kUnitListFind[] = "list_find";
constexpr char kUnitListGet[] = "list_get";
constexpr char kUnitListInsert[] = "list_insert";
constexpr char kUnitListOr[] = "list_or";
constexpr char kUnitListRemove[] = "list_remove";
constexpr char kUnitListDump2Str[] = "list_dump_2_str";

constexpr int kPtrSize = static_cast<int>(sizeof(char*));

struct BlockFree {
    void operator()(SzList* pList) const { free(pList); }
};
// A list block that is freed unless released to a caller's handle.
using UniqueList = std::unique_ptr<SzList, BlockFree>;

// A fresh empty block of exactly cbTotal bytes (cbTotal >= 512), or null.
UniqueList NewBlock(int cbTotal, int sortMode);

// Bytes a copy of a text of len bytes takes in pList's string area: its bytes
// and NUL, and one more for an empty text that would otherwise land on the
// block's last byte and be taken for a placeholder.
long long StringBytes(const SzList* pList, size_t len);

// Copies len bytes of szText and a NUL just below the string area start of
// pList and returns the copy. The caller has made sure the StringBytes are
// free and accounts for them in cbFree.
char* StoreText(SzList* pList, const char* szText, size_t len);

// A copy of pList in a block doubled as often as needed for cbNeed more
// bytes, with the item strings packed in item order. pList is left as it is
// (the caller frees it once it is done with it). Null when the block cannot
// be allocated.
// textLen is the length of the text about to be inserted.
UniqueList Grown(const SzList* pList, long long cbNeed, size_t textLen);

// Binary search of an ordered list (midpoint (low + high) / 2). Returns the
// index of an equal item with *pFound set, or the index where szText keeps
// the order.
int SortedPosition(const SzList* pList, const char* szText, bool* pFound);

// Removes every placeholder item, returning one pointer slot each to the
// free bytes.
void DropPlaceholders(SzList* pList);

UniqueList NewBlock(int cbTotal, int sortMode) {
    void* mem = malloc(static_cast<size_t>(cbTotal));
    if (!mem) return nullptr;
    auto* pList = new (mem) SzList{};
    char* end = static_cast<char*>(mem) + cbTotal;
    pList->cbTotal = cbTotal;
    pList->nItem = 0;
    pList->cbFree = cbTotal - kSzListHeaderSize;
    pList->sortMode = sortMode;
    pList->pStrStart = end;
    pList->szEmpty = end - 1;
    *pList->szEmpty = '\0';
    return UniqueList(pList);
}

long long StringBytes(const SzList* pList, size_t len) {
    bool onMark = len == 0 && pList->pStrStart == pList->szEmpty + 1;
    return static_cast<long long>(len) + 1 + (onMark ? 1 : 0);
}

char* StoreText(SzList* pList, const char* szText, size_t len) {
    // The first string of a block ends on its last byte, the empty string;
    // the placeholder mark keeps that byte's address for itself.
    pList->pStrStart -= StringBytes(pList, len);
    memcpy(pList->pStrStart, szText, len);
    pList->pStrStart[len] = '\0';
    return pList->pStrStart;
}
}  // namespace

SzList* ALIBCSzListAlloc(int cbSize) {
    int cbTotal = cbSize < kSzListMinSize ? kSzListMinSize : cbSize;
    UniqueList list = NewBlock(cbTotal, 0);
    if (!list) {
        ALIBC_ERR_IN(kUnitListAlloc, ALIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return list.release();
}

void ALIBCSzListFree(SzList* pList) { free(pList); }

void ALIBCSzListClear(SzList* pList) {
    if (!pList) {
        ALIBC_ERR_IN(kUnitListAlloc, ALIBC_ERR_BAD_PARAMETER);
        return;
    }
    pList->nItem = 0;
    pList->pStrStart = reinterpret_cast<char*>(pList) + pList->cbTotal;
    pList->cbFree = pList->cbTotal - kSzListHeaderSize;
}

namespace {
UniqueList Grown(const SzList* pList, long long cbNeed, size_t textLen) {
    // Bytes the packed copy uses: the pointer table and the strings of the
    // real items (placeholders share the new block's empty string). The
    // first string stored takes one byte more when it is empty, whether it
    // is a kept item or the text being inserted.
    long long cbUsed = kSzListHeaderSize + static_cast<long long>(pList->nItem) * kPtrSize;
    bool first = true;
    for (int i = 0; i < pList->nItem; ++i) {
        if (pList->IsPlaceholder(i)) continue;
        size_t len = strlen(pList->Items()[i]);
        cbUsed += static_cast<long long>(len) + 1 + (first && len == 0 ? 1 : 0);
        first = false;
    }
    if (first && textLen == 0) cbUsed += 1;
    // Doubling the block until the insertion fits gives the same block as
    // growing step by step, with one copy instead of several.
    long long cbTotal = pList->cbTotal;
    do {
        cbTotal *= 2;
        if (cbTotal > INT_MAX) {
            ALIBC_ERR_IN(kUnitListExpand, ALIBC_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    } while (cbTotal - cbUsed < cbNeed);

    UniqueList grown = NewBlock(static_cast<int>(cbTotal), pList->sortMode);
    if (!grown) {
        ALIBC_ERR_IN(kUnitListExpand, ALIBC_ERR_OUT_OF_MEMORY);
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

int SortedPosition(const SzList* pList, const char* szText, bool* pFound) {
    char* const* items = pList->Items();
    int low = 0;
    int high = pList->nItem - 1;
    *pFound = false;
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
}  // namespace

int ALIBCSzListFind(const SzList* pList, const char* szText) {
    if (!pList || !szText) {
        ALIBC_ERR_IN(kUnitListFind, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (pList->sortMode != 0) {
        bool found = false;
        int idx = SortedPosition(pList, szText, &found);
        return found ? idx : -1;
    }
    for (int i = 0; i < pList->nItem; ++i) {
        if (!pList->IsPlaceholder(i) && strcmp(pList->Items()[i], szText) == 0) return i;
    }
    return -1;
}

int ALIBCSzListSort(SzList* pList, int mode) {
    if (!pList || (mode != 0 && mode != 1)) {
        ALIBC_ERR_IN(kUnitListFind, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (mode == 1 && pList->sortMode == 0) {
        DropPlaceholders(pList);
        char** items = pList->Items();
        std::sort(items, items + pList->nItem, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    }
    pList->sortMode = mode;
    return 0;
}

const char* ALIBCSzListGet(const SzList* pList, int idx) {
    if (!pList || idx < 0 || idx >= pList->nItem) {
        ALIBC_ERR_IN(kUnitListGet, ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return pList->Items()[idx];
}

int ALIBCSzListInsert(SzList** ppList, int idx, const char* szText) {
    if (!ppList || !*ppList || !szText || idx < 0) {
        ALIBC_ERR_IN(kUnitListInsert, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    SzList* pList = *ppList;
    if (pList->sortMode != 0) {
        bool found = false;
        idx = SortedPosition(pList, szText, &found);
    }

    size_t len = strlen(szText);
    long long cbPointers = kPtrSize;
    if (idx > pList->nItem) cbPointers += static_cast<long long>(idx - pList->nItem) * kPtrSize;
    long long cbNeed = cbPointers + StringBytes(pList, len);

    // The text may lie inside the list itself, so the old block is freed
    // only after the text has been copied into the grown one.
    UniqueList old;
    if (pList->cbFree < cbNeed) {
        UniqueList grown = Grown(pList, cbPointers + static_cast<long long>(len) + 1, len);
        if (!grown) {
            ALIBC_ERR_IN(kUnitListInsert, ALIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        old.reset(pList);
        pList = grown.release();
        *ppList = pList;
    }

    char* szCopy = StoreText(pList, szText, len);
    char** items = pList->Items();
    if (idx < pList->nItem) {
        memmove(items + idx + 1, items + idx, sizeof(char*) * static_cast<size_t>(pList->nItem - idx));
        pList->nItem += 1;
    } else {
        for (int i = pList->nItem; i < idx; ++i) items[i] = pList->szEmpty;
        pList->nItem = idx + 1;
    }
    items[idx] = szCopy;
    pList->cbFree = static_cast<int>(pList->pStrStart - reinterpret_cast<char*>(items + pList->nItem));
    return idx;
}

int ALIBCSzListPush(SzList** ppList, const char* szText) {
    if (!ppList || !*ppList) {
        ALIBC_ERR_IN(kUnitListInsert, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return ALIBCSzListInsert(ppList, (*ppList)->nItem, szText);
}

SzList* ALIBCSzListOr(SzList** ppDst, const SzList* pSrc, int flags) {
    if (!ppDst || !*ppDst || !pSrc || flags != 0) {
        ALIBC_ERR_IN(kUnitListOr, ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    DropPlaceholders(*ppDst);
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

const char* ALIBCSzListRemove(SzList* pList, int idx) {
    if (!pList || pList->nItem <= 0 || idx < 0 || idx >= pList->nItem) {
        ALIBC_ERR_IN(kUnitListRemove, ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char** items = pList->Items();
    char* szRemoved = items[idx];
    memmove(items + idx, items + idx + 1, sizeof(char*) * static_cast<size_t>(pList->nItem - idx - 1));
    pList->nItem -= 1;
    // Only the pointer slot comes back; the string bytes stay unreferenced
    // until the next growth leaves them behind.
    pList->cbFree += kPtrSize;
    return szRemoved;
}

int ALIBCSzListDump2Str(const SzList* pList, const char* szSep, char* szBuf, int cbBuf) {
    if (!pList || !szSep || !szBuf || cbBuf < 1) {
        LOG_E_IN(kUnitListDump2Str, "Parameter error");
        ALIBC_ERR_IN(kUnitListDump2Str, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    memset(szBuf, 0, static_cast<size_t>(cbBuf));
    size_t sepLen = strlen(szSep);
    size_t total = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        const char* szItem = pList->Items()[i];
        size_t itemLen = strlen(szItem);
        size_t addSep = i > 0 ? sepLen : 0;
        size_t pos = total;
        total += addSep + itemLen;
        // The joined text and its NUL must fit.
        if (total >= static_cast<size_t>(cbBuf)) {
            ALIBC_ERR_IN(kUnitListDump2Str, ALIBC_ERR_LIST_TOO_LONG);
            return -1;
        }
        memcpy(szBuf + pos, szSep, addSep);
        memcpy(szBuf + pos + addSep, szItem, itemLen);
    }
    return static_cast<int>(total);
}
