/*
 * Keeps a string hash in one contiguous block: a header, an open-addressed slot array, then a data
 * area to which keys and values are appended. Slots point into their own block, so growing means
 * building a larger block and inserting each entry again. A caller adding an entry finds its slot,
 * lets Grow make room, finds the slot again if the block changed, and then stores.
 */
#include <climits>
#include <cstring>
#include <new>

#include "corelib/hash_internal.h"
#include "corelib/log.h"
#include "corelib/sz_hash.h"

namespace {
constexpr char kUnit[] = "hash_allocator";
}  // namespace

namespace alibc_hash {

UniqueHash NewBlock(int nSlot, int cbData) {
    size_t cbBlock = sizeof(SzHash) + sizeof(SzHashSlot) * static_cast<size_t>(nSlot) + static_cast<size_t>(cbData);
    // Zeroed memory leaves both pointers of each slot null, which FindSlot reads as never used.
    void* mem = calloc(1, cbBlock);
    if (!mem) return nullptr;
    auto* pHash = new (mem) SzHash{};
    pHash->cbData = cbData;
    pHash->cbDataFree = cbData;
    pHash->nSlot = nSlot;
    pHash->nEntry = 0;
    pHash->pDataNext = pHash->Data();
    return UniqueHash(pHash);
}

// Adds up the key's bytes as little-endian 32-bit words, wrapping on overflow. For "ab" the sum is
// 0x6261 = 25185, which gives slot 6 in a table of 7. The cast to unsigned char keeps bytes above
// 127 from sign-extending into the rest of the word.
unsigned HomeSlot(const char* szKey, int nSlot) {
    uint32_t sum = 0;
    size_t len = strlen(szKey);
    for (size_t i = 0; i < len; i += 4) {
        uint32_t word = 0;
        for (size_t j = 0; j < 4 && i + j < len; ++j) {
            word |= static_cast<uint32_t>(static_cast<unsigned char>(szKey[i + j])) << (8 * j);
        }
        sum += word;
    }
    return sum % static_cast<uint32_t>(nSlot);
}

int FindSlot(const SzHash* pHash, const char* szKey, bool* pFound) {
    const SzHashSlot* slots = pHash->Slots();
    int idx = static_cast<int>(HomeSlot(szKey, pHash->nSlot));
    // A slot with a null key but a value does not end the search, since the key may sit further
    // along. The first keyless slot is remembered for reuse; -1 comes back only when every slot
    // holds some other key.
    int firstFree = -1;
    *pFound = false;
    for (int n = 0; n < pHash->nSlot; ++n, idx = (idx + 1) % pHash->nSlot) {
        if (!slots[idx].szKey) {
            if (firstFree < 0) firstFree = idx;
            if (!slots[idx].szValue) break;  // never used: the key is absent
            continue;
        }
        if (strcmp(slots[idx].szKey, szKey) == 0) {
            *pFound = true;
            return idx;
        }
    }
    return firstFree;
}

// Checks no space and counts a new entry each time, so the caller must have run Grow first and
// must pass a keyless slot.
void StoreEntry(SzHash* pHash, int idx, const char* szKey, const char* szValue) {
    size_t keyLen = strlen(szKey) + 1;
    size_t valueLen = strlen(szValue) + 1;
    SzHashSlot& slot = pHash->Slots()[idx];
    slot.szKey = pHash->pDataNext;
    memcpy(slot.szKey, szKey, keyLen);
    slot.szValue = slot.szKey + keyLen;
    memcpy(slot.szValue, szValue, valueLen);
    pHash->pDataNext += keyLen + valueLen;
    pHash->cbDataFree -= static_cast<int>(keyLen + valueLen);
    pHash->nEntry += 1;
}

int Grow(const SzHash* pHash, long long cbNeed, UniqueHash* pGrown) {
    int freeSlots = pHash->nSlot - pHash->nEntry;
    long long nSlot = pHash->nSlot;
    // With 10 slots and 8 entries, 0.2 of the table is free and it grows to 35 slots; with 7
    // entries it stays at 10.
    if (static_cast<float>(freeSlots) / static_cast<float>(pHash->nSlot) < 0.25f) nSlot = 4LL * pHash->nSlot - 5;
    long long cbData = pHash->cbData;
    if (pHash->cbDataFree <= cbNeed) {
        long long average = pHash->nEntry > 0 ? pHash->cbData / pHash->nEntry : cbNeed;
        // Leaves room for an average entry in each free slot. With 100 data bytes, 4 entries in 10
        // slots and 20 bytes needed, the new size is 100 + 20 + 6 * 25 = 270.
        cbData = pHash->cbData + cbNeed + freeSlots * average;
    }
    if (nSlot == pHash->nSlot && cbData == pHash->cbData) return 0;

    long long cbBlock = static_cast<long long>(sizeof(SzHash)) + static_cast<long long>(sizeof(SzHashSlot)) * nSlot + cbData;
    if (cbData > INT_MAX || nSlot > INT_MAX || cbBlock > INT_MAX) return -1;
    UniqueHash grown = NewBlock(static_cast<int>(nSlot), static_cast<int>(cbData));
    if (!grown) return -1;
    const SzHashSlot* slots = pHash->Slots();
    // Slots are found afresh because home slots depend on the table size. Only live strings are
    // copied, so bytes abandoned by replaced values are not carried over.
    for (int i = 0; i < pHash->nSlot; ++i) {
        if (!slots[i].szKey) continue;
        bool found = false;
        int idx = FindSlot(grown.get(), slots[i].szKey, &found);
        StoreEntry(grown.get(), idx, slots[i].szKey, slots[i].szValue);
    }
    *pGrown = std::move(grown);
    return 1;
}

}  // namespace alibc_hash

SzHash* ALIBCSzHashAlloc(int cbSize) {
    int cbData = cbSize < kSzHashMinData ? kSzHashMinData : cbSize;
    // Subtracting on the right keeps the test itself from overflowing.
    if (cbData > INT_MAX - static_cast<int>(sizeof(SzHash) + sizeof(SzHashSlot) * kSzHashInitialSlots)) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    alibc_hash::UniqueHash hash = alibc_hash::NewBlock(kSzHashInitialSlots, cbData);
    if (!hash) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return hash.release();
}

void ALIBCSzHashFree(SzHash* pHash) { free(pHash); }
