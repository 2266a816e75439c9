/*
 * Reads a hash without changing it: one function finds a value through the shared probe, the other
 * walks the slots to list keys.
 */
#include "corelib/hash_internal.h"
#include "corelib/log.h"
#include "corelib/sz_hash.h"

namespace {
constexpr char kUnit[] = "hash_get_value";
}  // namespace

const char* ALIBCSzHashGetValue(const SzHash* pHash, const char* szKey) {
    if (!pHash || !szKey) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    bool found = false;
    int idx = alibc_hash::FindSlot(pHash, szKey, &found);
    // The pointer leads into the hash's block, so it dangles once a later set replaces that block.
    return found ? pHash->Slots()[idx].szValue : nullptr;
}

int ALIBCSzHashEnumKey(const SzHash* pHash, SzList** ppList) {
    if (!pHash) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (pHash->nEntry == 0) return 0;
    int count = 0;
    for (int i = 0; i < pHash->nSlot; ++i) {
        const char* szKey = pHash->Slots()[i].szKey;
        if (!szKey) continue;
        // A null ppList only counts. If a push fails, keys pushed earlier stay in the list.
        if (ppList && ALIBCSzListPush(ppList, szKey) < 0) return -1;
        ++count;
    }
    return count;
}
