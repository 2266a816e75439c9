// SzList: an ordered list of strings kept in one heap block.
//
// The block holds, in this order, the fields of the record below, the table
// of item pointers (growing upwards right after the fields) and the item
// strings (stored from the end of the block downwards). The block's last byte
// is always NUL and serves as the "empty string" that placeholder items point
// to; a first string shares it as its NUL, but an empty item stored first
// goes one byte lower, so that it is never taken for a placeholder. One free releases everything; texts returned by the list point into the
// block and die with it.
//
// Operations that may grow the list take the caller's handle (SzList**) and
// replace it when the block moves: the block doubles until the new item fits,
// the strings of the remaining items are copied in item order and the old
// block is freed. On a failed growth the handle keeps the old, unchanged list.
//
// Failures are recorded in the error state (corelib/error_log_set.h).
#pragma once

#include <cstdint>
#include <memory>

struct SzList {
    int32_t cbTotal;    // bytes in the whole block
    int32_t nItem;      // item pointers in use
    int32_t cbFree;     // unused bytes between the pointer table and the strings
    int32_t sortMode;   // 0: insertion order; 1: ascending byte order
    char* pStrStart;    // lowest address used by item strings
    char* szEmpty;      // the block's last byte (NUL): the placeholder item

    // The item pointer table, right after the fields above.
    char** Items() { return reinterpret_cast<char**>(this + 1); }
    char* const* Items() const { return reinterpret_cast<char* const*>(this + 1); }
    // True for an item that stands for a gap (it takes no string bytes).
    bool IsPlaceholder(int idx) const { return Items()[idx] == szEmpty; }
};

// Size of the fixed fields that precede the item table.
inline constexpr int kSzListHeaderSize = static_cast<int>(sizeof(SzList));
// Smallest block a list is made with.
inline constexpr int kSzListMinSize = 512;

// A new empty list of max(cbSize, 512) bytes, or null with
// ALIBC_ERR_OUT_OF_MEMORY.
[[nodiscard]] SzList* ALIBCSzListAlloc(int cbSize);

// Frees the block; null is allowed.
void ALIBCSzListFree(SzList* pList);

// Drops every item and frees the whole string area; size and mode are kept.
void ALIBCSzListClear(SzList* pList);

// Copies szText into the list at idx and returns the index where it now
// stands, or -1. An idx beyond the count fills the gap with placeholders
// (empty items). In sort mode 1 idx is ignored and the text goes to its
// ordered place (in front of an equal item).
int ALIBCSzListInsert(SzList** ppList, int idx, const char* szText);

// Inserts szText at the end (or at its ordered place in sort mode 1).
int ALIBCSzListPush(SzList** ppList, const char* szText);

// The text of item idx, valid until the list changes, grows or is freed; null
// with ALIBC_ERR_BAD_PARAMETER for an index outside 0..count-1.
const char* ALIBCSzListGet(const SzList* pList, int idx);

// Index of an item equal to szText (byte comparison), or -1. Placeholders
// never match in insertion order.
int ALIBCSzListFind(const SzList* pList, const char* szText);

// Removes item idx and closes the gap; returns its text (still inside the
// block, valid until the list grows or is freed), or null with
// ALIBC_ERR_BAD_PARAMETER. Only the pointer slot is returned to the free
// bytes.
const char* ALIBCSzListRemove(SzList* pList, int idx);

// Sort mode 1: drops placeholders, sorts ascending by bytes, and keeps the
// list ordered from then on. Mode 0 only sets the mode back to insertion
// order. Returns 0, or -1 with ALIBC_ERR_BAD_PARAMETER.
int ALIBCSzListSort(SzList* pList, int mode);

// Joins the items with szSep into szBuf (cbBuf bytes, cleared first) and
// returns the length of the joined text, or -1: ALIBC_ERR_BAD_PARAMETER for
// missing arguments, ALIBC_ERR_LIST_TOO_LONG when the text and its NUL do not
// fit.
int ALIBCSzListDump2Str(const SzList* pList, const char* szSep, char* szBuf, int cbBuf);

// Union: drops the destination's placeholders, then appends in source order
// every non-placeholder source item the destination does not hold. Returns
// the destination (the handle follows it when it moves), or null on failure.
// flags must be 0.
SzList* ALIBCSzListOr(SzList** ppDst, const SzList* pSrc, int flags);

// Owns a list of ALIBCSzListAlloc: freed when it goes out of scope.
struct SzListFree {
    void operator()(SzList* pList) const { ALIBCSzListFree(pList); }
};
using UniqueSzList = std::unique_ptr<SzList, SzListFree>;
