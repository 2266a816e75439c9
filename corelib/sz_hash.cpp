// The string hash: one heap block per hash; making, growing, reading and
// setting its entries.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "corelib/log.h"
#include "corelib/sz_hash.h"

namespace {
// The log unit of each operation, as its log lines and error records name it.
constexpr char kUnitHashAllocator[] = "hash_allocator";
constexpr char kUnitHashGetValue[] = "hash_get_value";
constexpr char kUnitHashSetValue[] = "hash_set_value";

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

UniqueHash NewBlock(int nSlot, int cbData) {
    size_t cbBlock = sizeof(SzHash) + sizeof(SzHashSlot) * static_cast<size_t>(nSlot) + static_cast<size_t>(cbData);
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
    if (static_cast<float>(freeSlots) / static_cast<float>(pHash->nSlot) < 0.25f) nSlot = 4LL * pHash->nSlot - 5;
    long long cbData = pHash->cbData;
    if (pHash->cbDataFree <= cbNeed) {
        long long average = pHash->nEntry > 0 ? pHash->cbData / pHash->nEntry : cbNeed;
        cbData = pHash->cbData + cbNeed + freeSlots * average;
    }
    if (nSlot == pHash->nSlot && cbData == pHash->cbData) return 0;

    long long cbBlock = static_cast<long long>(sizeof(SzHash)) + static_cast<long long>(sizeof(SzHashSlot)) * nSlot + cbData;
    if (cbData > INT_MAX || nSlot > INT_MAX || cbBlock > INT_MAX) return -1;
    UniqueHash grown = NewBlock(static_cast<int>(nSlot), static_cast<int>(cbData));
    if (!grown) return -1;
    const SzHashSlot* slots = pHash->Slots();
    for (int i = 0; i < pHash->nSlot; ++i) {
        if (!slots[i].szKey) continue;
        bool found = false;
        int idx = FindSlot(grown.get(), slots[i].szKey, &found);
        StoreEntry(grown.get(), idx, slots[i].szKey, slots[i].szValue);
    }
    *pGrown = std::move(grown);
    return 1;
}
}  // namespace

SzHash* ALIBCSzHashAlloc(int cbSize) {
    int cbData = cbSize < kSzHashMinData ? kSzHashMinData : cbSize;
    if (cbData > INT_MAX - static_cast<int>(sizeof(SzHash) + sizeof(SzHashSlot) * kSzHashInitialSlots)) {
        ALIBC_ERR_IN(kUnitHashAllocator, ALIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    UniqueHash hash = NewBlock(kSzHashInitialSlots, cbData);
    if (!hash) {
        ALIBC_ERR_IN(kUnitHashAllocator, ALIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return hash.release();
}

void ALIBCSzHashFree(SzHash* pHash) { free(pHash); }

const char* ALIBCSzHashGetValue(const SzHash* pHash, const char* szKey) {
    if (!pHash || !szKey) {
        ALIBC_ERR_IN(kUnitHashGetValue, ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    bool found = false;
    int idx = FindSlot(pHash, szKey, &found);
    return found ? pHash->Slots()[idx].szValue : nullptr;
}

int ALIBCSzHashEnumKey(const SzHash* pHash, SzList** ppList) {
    if (!pHash) {
        ALIBC_ERR_IN(kUnitHashGetValue, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (pHash->nEntry == 0) return 0;
    int count = 0;
    for (int i = 0; i < pHash->nSlot; ++i) {
        const char* szKey = pHash->Slots()[i].szKey;
        if (!szKey) continue;
        if (ppList && ALIBCSzListPush(ppList, szKey) < 0) return -1;
        ++count;
    }
    return count;
}

int ALIBCSzHashSetValue(SzHash** ppHash, const char* szKey, const char* szValue) {
    if (!ppHash || !*ppHash || !szKey || !szValue) return -1;
    SzHash* pHash = *ppHash;
    bool found = false;
    int idx = FindSlot(pHash, szKey, &found);
    if (idx < 0) return -1;

    size_t valueLen = strlen(szValue);
    if (found && valueLen <= strlen(pHash->Slots()[idx].szValue)) {
        memmove(pHash->Slots()[idx].szValue, szValue, valueLen + 1);
        return idx;
    }

    long long cbNeed = static_cast<long long>(valueLen) + 1;
    if (!found) cbNeed += static_cast<long long>(strlen(szKey)) + 1;
    // Key and value may lie inside this hash, so the old block is freed only
    // after they have been copied into the grown one.
    UniqueHash grown;
    int grew = Grow(pHash, cbNeed, &grown);
    if (grew < 0) return -1;
    UniqueHash old;
    if (grew > 0) {
        old.reset(pHash);
        pHash = grown.release();
        *ppHash = pHash;
        idx = FindSlot(pHash, szKey, &found);
    }

    if (found) {
        // The longer value goes to fresh bytes; the old ones stay unused.
        SzHashSlot& slot = pHash->Slots()[idx];
        slot.szValue = pHash->pDataNext;
        memcpy(slot.szValue, szValue, valueLen + 1);
        pHash->pDataNext += valueLen + 1;
        pHash->cbDataFree -= static_cast<int>(valueLen + 1);
    } else {
        StoreEntry(pHash, idx, szKey, szValue);
    }
    return idx;
}
