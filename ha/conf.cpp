#include "ha/conf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "corelib/file_key_value.h"
#include "corelib/file_section.h"
#include "corelib/root_owned.h"
#include "corelib/sz_hash.h"
#include "corelib/sz_list.h"
#include "ha/util.h"

namespace {
constexpr char kUnit[] = "conf";

constexpr char kConfFile[] = "/usr/ardo/etc/packages/DuoCluster/ha.conf";
constexpr char kCacheFile[] = "/tmp/.ha.conf";

struct ConfItem {
    int item;
    const char* szKey;
    bool blCacheable;
};

constexpr ConfItem kItems[] = {
    {HA_CONF_HOST0, "host0", true},
    {HA_CONF_HOST1, "host1", true},
};

const ConfItem* FindItem(int item) {
    for (const ConfItem& c : kItems)
        if (c.item == item) return &c;
    return nullptr;
}

// Frees the containers through the caller's handles, which follow the blocks
// when they move.
struct ContainerGuard {
    SzList*& pList;
    SzHash*& pHash;
    ~ContainerGuard() {
        ALIBCSzListFree(pList);
        ALIBCSzHashFree(pHash);
    }
};

// The value of szKey in szFile ("key=value" lines), if the file has it.
std::optional<std::string> ReadValue(const char* szFile, const char* szKey) {
    SzList* pWanted = ALIBCSzListAlloc(0);
    SzHash* pHash = ALIBCSzHashAlloc(0);
    ContainerGuard guard{pWanted, pHash};
    if (!pWanted || !pHash || ALIBCSzListPush(&pWanted, szKey) < 0) return std::nullopt;
    if (ALIBCFileGetKeys(szFile, pWanted, &pHash, "=") <= 0) return std::nullopt;
    const char* szValue = ALIBCSzHashGetValue(pHash, szKey);
    if (!szValue) return std::nullopt;
    return std::string(szValue);
}

// The cache lies in "/tmp", where anyone may plant a file: it is believed
// only when root owns it and nobody else may write it.
bool CacheTrusted() { return OpenRootOnlyFile(kCacheFile) != nullptr; }

// Removes what stands under the cache's name without being a trusted cache
// (another user's file, a link, a FIFO), so that the value is cached in a
// file of root's own; a directory stays, and caching then fails.
void DropUntrustedCache() {
    struct stat st;
    if (lstat(kCacheFile, &st) == 0 && !S_ISDIR(st.st_mode)) (void)unlink(kCacheFile);
}
}  // namespace

int HAConfGet(int item, int /*index*/, char* szValue, int cbValue) {
    const ConfItem* pItem = FindItem(item);
    if (!pItem || !szValue || cbValue <= 0) return -1;
    std::optional<std::string> value;
    const bool blCacheTrusted = pItem->blCacheable && CacheTrusted();
    if (blCacheTrusted) value = ReadValue(kCacheFile, pItem->szKey);
    if (!value) {
        value = ReadValue(kConfFile, pItem->szKey);
        if (!value) return -1;
        if (pItem->blCacheable) {
            if (!blCacheTrusted) DropUntrustedCache();
            if (ALIBCFileSetKeyValue(kCacheFile, pItem->szKey, value->c_str(), nullptr) < 0)
                HA_LOG_ERR("Failed to set key");
        }
    }
    size_t n = std::min(value->size(), static_cast<size_t>(cbValue - 1));
    memcpy(szValue, value->data(), n);
    szValue[n] = '\0';
    return 0;
}
