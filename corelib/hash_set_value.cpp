#include <cstring>

#include "corelib/hash_internal.h"
#include "corelib/log.h"
#include "corelib/sz_hash.h"

namespace {
constexpr char kUnit[] = "hash_set_value";
}  // namespace

int ALIBCSzHashSetValue(SzHash** ppHash, const char* szKey, const char* szValue) {
    if (!ppHash || !*ppHash || !szKey || !szValue) return -1;
    SzHash* pHash = *ppHash;
    bool found = false;
    int idx = alibc_hash::FindSlot(pHash, szKey, &found);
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
    alibc_hash::UniqueHash grown;
    int grew = alibc_hash::Grow(pHash, cbNeed, &grown);
    if (grew < 0) return -1;
    alibc_hash::UniqueHash old;
    if (grew > 0) {
        old.reset(pHash);
        pHash = grown.release();
        *ppHash = pHash;
        idx = alibc_hash::FindSlot(pHash, szKey, &found);
    }

    if (found) {
        // The longer value goes to fresh bytes; the old ones stay unused.
        SzHashSlot& slot = pHash->Slots()[idx];
        slot.szValue = pHash->pDataNext;
        memcpy(slot.szValue, szValue, valueLen + 1);
        pHash->pDataNext += valueLen + 1;
        pHash->cbDataFree -= static_cast<int>(valueLen + 1);
    } else {
        alibc_hash::StoreEntry(pHash, idx, szKey, szValue);
    }
    return idx;
}
