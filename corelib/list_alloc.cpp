/*
 * Creates, empties and frees string lists that live in a single block, with the header at the
 * front and the text packed downwards from the end. Because the strings share the block, one free
 * releases everything.
 */
#include <cstring>
#include <new>

#include "corelib/list_internal.h"
#include "corelib/log.h"
#include "corelib/sz_list.h"

namespace {
constexpr char kUnit[] = "list_alloc";
}  // namespace

namespace alibc_list {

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

// Moves only pStrStart; the caller checks for room and keeps nItem and cbFree up to date. In a
// 100-byte block, a first "abc" occupies offsets 96 to 99.
char* StoreText(SzList* pList, const char* szText, size_t len) {
    // The first string of a block ends on its last byte, the empty string.
    pList->pStrStart -= len + 1;
    memcpy(pList->pStrStart, szText, len);
    pList->pStrStart[len] = '\0';
    return pList->pStrStart;
}

}  // namespace alibc_list

SzList* ALIBCSzListAlloc(int cbSize) {
    int cbTotal = cbSize < kSzListMinSize ? kSzListMinSize : cbSize;
    alibc_list::UniqueList list = alibc_list::NewBlock(cbTotal, 0);
    if (!list) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return list.release();
}

void ALIBCSzListFree(SzList* pList) { free(pList); }

// Old text is not erased and sortMode is kept. szEmpty stays valid, as the last byte is a NUL
// whether or not strings were stored.
void ALIBCSzListClear(SzList* pList) {
    if (!pList) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return;
    }
    pList->nItem = 0;
    pList->pStrStart = reinterpret_cast<char*>(pList) + pList->cbTotal;
    pList->cbFree = pList->cbTotal - kSzListHeaderSize;
}
