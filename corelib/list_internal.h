// Shared internals of the list units: making and growing list blocks and the
// ordered search of sort mode 1.
#pragma once

#include <cstdlib>
#include <memory>

#include "corelib/sz_list.h"

namespace alibc_list {

inline constexpr int kPtrSize = static_cast<int>(sizeof(char*));

struct BlockFree {
    void operator()(SzList* pList) const { free(pList); }
};
// A list block that is freed unless released to a caller's handle.
using UniqueList = std::unique_ptr<SzList, BlockFree>;

// A fresh empty block of exactly cbTotal bytes (cbTotal >= 512), or null.
UniqueList NewBlock(int cbTotal, int sortMode);

// Copies len bytes of szText and a NUL just below the string area start of
// pList and returns the copy. The caller has made sure the bytes are free and
// accounts for them in cbFree.
char* StoreText(SzList* pList, const char* szText, size_t len);

// A copy of pList in a block doubled as often as needed for cbNeed more
// bytes, with the item strings packed in item order. pList is left as it is
// (the caller frees it once it is done with it). Null when the block cannot
// be allocated.
UniqueList Grown(const SzList* pList, long long cbNeed);

// Binary search of an ordered list (midpoint (low + high) / 2). Returns the
// index of an equal item with *pFound set, or the index where szText keeps
// the order.
int SortedPosition(const SzList* pList, const char* szText, bool* pFound);

// Removes every placeholder item, returning one pointer slot each to the
// free bytes.
void DropPlaceholders(SzList* pList);

}  // namespace alibc_list
