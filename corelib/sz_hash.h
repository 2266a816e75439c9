// SzHash: a map from string keys to string values kept in one heap block.
//
// The block holds, in this order, the fields of the record below, the slot
// table (open addressing: a key and a value pointer per slot) and the data
// area, which fills upwards with NUL-terminated keys and values. A new hash
// has 31 slots and at least 512 data bytes, all zero.
//
// Home slot of a key: its bytes read as consecutive little-endian 32-bit
// words (the last one padded with zero bytes), summed with wrap-around,
// modulo the slot count. Probing is linear, upwards and wrapping, for at most
// one cycle; a slot with no key and no value ends a lookup.
//
// Growth, decided before every insertion and before a value replacement that
// needs new bytes: fewer than a quarter of the slots free gives 4 * slots - 5
// slots (31, 119, 471, ...); free data bytes not above the bytes needed give
// data + needed + free slots * average entry size. A grown block receives the
// entries again in old slot order and replaces the old one, and the caller's
// handle follows it.
#pragma once

#include <cstdint>

#include "corelib/sz_list.h"

struct SzHashSlot {
    char* szKey;
    char* szValue;
};

struct SzHash {
    int32_t cbData;      // bytes of the data area
    int32_t cbDataFree;  // bytes of the data area not yet used
    int32_t nSlot;       // slots in the table
    int32_t nEntry;      // slots holding an entry
    char* pDataNext;     // first unused byte of the data area

    SzHashSlot* Slots() { return reinterpret_cast<SzHashSlot*>(this + 1); }
    const SzHashSlot* Slots() const { return reinterpret_cast<const SzHashSlot*>(this + 1); }
    char* Data() { return reinterpret_cast<char*>(Slots() + nSlot); }
};

inline constexpr int kSzHashInitialSlots = 31;
inline constexpr int kSzHashMinData = 512;

// A new hash with 31 slots and max(cbSize, 512) data bytes, or null with
// ALIBC_ERR_OUT_OF_MEMORY.
[[nodiscard]] SzHash* ALIBCSzHashAlloc(int cbSize);

// Frees the block; null is allowed.
void ALIBCSzHashFree(SzHash* pHash);

// Stores szValue under szKey (both copied into the block) and returns the
// slot index used, or -1 when an argument is missing (nothing recorded), no
// slot is usable or growth fails. A value not longer than the stored one is
// overwritten in place.
int ALIBCSzHashSetValue(SzHash** ppHash, const char* szKey, const char* szValue);

// The value stored under szKey (valid until the hash grows or is freed), or
// null.
const char* ALIBCSzHashGetValue(const SzHash* pHash, const char* szKey);

// Pushes every key into *ppList in slot order and returns the number of keys;
// with ppList null it only counts. An empty hash returns 0 and leaves the list
// alone. -1 for a missing hash or a failed push.
int ALIBCSzHashEnumKey(const SzHash* pHash, SzList** ppList);

// Owns a hash of ALIBCSzHashAlloc: freed when it goes out of scope.
struct SzHashFree {
    void operator()(SzHash* pHash) const { ALIBCSzHashFree(pHash); }
};
using UniqueSzHash = std::unique_ptr<SzHash, SzHashFree>;
