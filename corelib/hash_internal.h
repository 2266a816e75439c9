// Shared internals of the hash units: blocks, home slots, probing, growth.
#pragma once

#include <cstdlib>
#include <memory>

#include "corelib/sz_hash.h"

namespace alibc_hash {

struct BlockFree {
    void operator()(SzHash* pHash) const { free(pHash); }
};
// A hash block that is freed unless released to a caller's handle.
using UniqueHash = std::unique_ptr<SzHash, BlockFree>;

// A zero-filled block with nSlot empty slots and cbData data bytes, or null.
UniqueHash NewBlock(int nSlot, int cbData);

// Home slot of szKey in a table of nSlot slots.
unsigned HomeSlot(const char* szKey, int nSlot);

// Slot for szKey: the slot holding an equal key (*pFound set), else the home
// slot when empty, else the first slot without a key on the probe path; -1
// when the probe path has no usable slot.
int FindSlot(const SzHash* pHash, const char* szKey, bool* pFound);

// Applies the growth rule for cbNeed more data bytes. Returns 0 when the block
// can stay, 1 with the grown copy in *pGrown (the caller replaces and frees
// the old block), -1 when the grown block cannot be made.
int Grow(const SzHash* pHash, long long cbNeed, UniqueHash* pGrown);

// Copies key and value into the data area and fills slot idx with them.
void StoreEntry(SzHash* pHash, int idx, const char* szKey, const char* szValue);

}  // namespace alibc_hash
