/*
 * Reports size, type and access mode of mounted file systems. FSInfoGetAll and ARDOFSPathEnum each
 * walk /proc/mounts through a MountTable opened for that call; the first adds statfs figures to
 * the entries whose directory was asked for, the second only collects directories. FSInfoGet is
 * the one-path form built on FSInfoGetAll. A type is decided by its mount-table name and, failing
 * that, by the statfs magic number.
 */
#include "storage/fs_info.h"

#include <mntent.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "fs_info";

struct MntCloser {
    void operator()(FILE* fp) const { endmntent(fp); }
};
using UniqueMnt = std::unique_ptr<FILE, MntCloser>;

bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Reads the mount table entry by entry.
class MountTable {
public:
    // Opening can fail, so ok() must be checked before the first Next(). The "e" flag closes the
    // descriptor on exec.
    MountTable() : fp_(setmntent("/proc/mounts", "re")) {}
    bool ok() const { return fp_ != nullptr; }
    // The entry's strings point into buf_ and are overwritten by the next call, so whatever must
    // last longer has to be copied.
    struct mntent* Next() { return getmntent_r(fp_.get(), &ent_, buf_, sizeof buf_); }

private:
    UniqueMnt fp_;
    struct mntent ent_ {};
    char buf_[8192];
};

void FreeSlots(FS_INFO** slots, int count) {
    if (!slots)
        return;
    for (int i = 0; i < count; ++i)
        FSInfoFree(slots[i]);
    free(slots);
}

}  // namespace

// Must be asked before ARDOFSTypeByMagic: that table maps 0xEF53 to ARDO_FS_EXT3, so ext4 is
// recognized by its name alone. A name such as "btrfs" gives -1 here and is left to the magic
// number.
int ARDOFSTypeByName(const char* szType) {
    static const struct {
        const char* name;
        int code;
    } kNames[] = {
        {"ext4", ARDO_FS_EXT4},
        {"fuse.glusterfs", ARDO_FS_GLUSTERFS},
        {"fuse.gvfsd-fuse", ARDO_FS_GVFS},
        {"fuse.ardohbkpvfs", ARDO_FS_BKPVFS},
        {"fuseblk.ntfs", ARDO_FS_NTFS},
        {"fuse.ntfs", ARDO_FS_NTFS},
        {"fuse.ardodedup-fused", ARDO_FS_DEDUP},
    };
    if (!szType)
        return -1;
    for (const auto& n : kNames) {
        if (strcmp(szType, n.name) == 0)
            return n.code;
    }
    return -1;
}

int ARDOFSTypeByMagic(uint64_t magic) {
    static const struct {
        uint64_t magic;
        int code;
    } kMagics[] = {
        {0x5346544E, ARDO_FS_NTFS},   {0x4D44, ARDO_FS_FAT},         {0xEF53, ARDO_FS_EXT3},
        {0x01021994, ARDO_FS_EXT3},   {0x9123683E, ARDO_FS_BTRFS},   {0xFE534D42, ARDO_FS_CIFS},
        {0xFF534D42, ARDO_FS_CIFS},   {0x482B, ARDO_FS_HFSPLUS},     {0x9660, ARDO_FS_ISO9660},
        {0x15013346, ARDO_FS_UDF},    {0x24051905, ARDO_FS_UBIFS},   {0x61756673, ARDO_FS_AUFS},
        {0x6969, ARDO_FS_NFS},        {0x2011BAB0, ARDO_FS_EXFAT},
    };
    for (const auto& m : kMagics) {
        if (m.magic == magic)
            return m.code;
    }
    return -1;
}

// Makes one pass over the mount table and matches each entry against the slots still empty. Paths
// are compared exactly, so "/volume1/" does not find "/volume1". Slots keep the order of pList,
// and the count does not say which are filled, so test each for null.
int FSInfoGetAll(const SzList* pList, FS_INFO*** prgpFSInfo) {
    if (!pList || !prgpFSInfo) {
        LOG_E("null input found in FSInfoGetAll()");
        if (prgpFSInfo)
            *prgpFSInfo = nullptr;
        return -1;
    }
    *prgpFSInfo = nullptr;
    MountTable table;
    if (!table.ok()) {
        LOG_E("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int n = pList->nItem;
    // At least one element is requested because calloc of zero may return null, which would look
    // like a failure.
    FS_INFO** slots = static_cast<FS_INFO**>(calloc(n > 0 ? n : 1, sizeof(FS_INFO*)));
    if (!slots) {
        LOG_E("Failed to calloc for FS_INFO pointer array");
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int count = 0;
    int next = 0;   // where the previous search left off
    while (struct mntent* ent = table.Next()) {
        if (strcmp(ent->mnt_type, "aufs") == 0)
            continue;
        int slot = -1;
        for (int k = 0; k < n; ++k) {
            // Starts at the last match and wraps around: with n 3 and next 2 the order is 2, 0, 1.
            // Paths listed in mount order are thus found quickly. With n 0 the loop never runs, so
            // nothing is divided by zero.
            int i = (next + k) % n;
            const char* want = ALIBCSzListGet(pList, i);
            if (!slots[i] && want && strcmp(want, ent->mnt_dir) == 0) {
                slot = i;
                break;
            }
        }
        if (slot < 0)
            continue;
        next = slot;
        auto* info = static_cast<FS_INFO*>(calloc(1, sizeof(FS_INFO)));
        if (!info) {
            LOG_E("Failed to calloc for %s", ent->mnt_dir);
            ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
            FreeSlots(slots, n);
            return -1;
        }
        snprintf(info->szPath, sizeof info->szPath, "%s", ALIBCSzListGet(pList, slot));
        snprintf(info->szDevice, sizeof info->szDevice, "%s", ent->mnt_fsname);
        info->accessMode =
            (StartsWith(ent->mnt_opts, "ro") || strstr(ent->mnt_opts, "corrupt")) ? ARDO_FS_ACCESS_RO : ARDO_FS_ACCESS_RW;
        info->fsType = ARDOFSTypeByName(ent->mnt_type);
        struct statfs st {};
        if (statfs(info->szPath, &st) != 0) {
            LOG_E("Failed to statfs %s", info->szPath);
            // The slot stays null and the scan goes on, so one failing mount does not spoil the
            // other results.
            FSInfoFree(info);
            continue;
        }
        // Widened before multiplying, since 32-bit fields would overflow: 4096 * 2,000,000 is
        // 8,192,000,000, beyond 2^32.
        info->availBytes = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
        info->totalBytes = static_cast<uint64_t>(st.f_bsize) * st.f_blocks;
        info->freeInodes = st.f_ffree;
        info->totalInodes = st.f_files;
        // The uint32_t step matters where f_type is a signed 32-bit value: 0x9123683E would
        // otherwise sign-extend to 0xFFFFFFFF9123683E and miss the table.
        if (info->fsType < 0)
            info->fsType = ARDOFSTypeByMagic(static_cast<uint64_t>(static_cast<uint32_t>(st.f_type)));
        if (info->fsType < 0) {
            FSInfoFree(info);
            continue;
        }
        slots[slot] = info;
        ++count;
    }
    *prgpFSInfo = slots;
    return count;
}

int FSInfoGet(const char* szPath, FS_INFO** ppInfo) {
    if (!szPath || !ppInfo) {
        LOG_E("bad parameter");
        return -1;
    }
    *ppInfo = nullptr;
    std::unique_ptr<SzList, void (*)(SzList*)> list(ALIBCSzListAlloc(0), ALIBCSzListFree);
    if (!list)
        return -1;
    // The push takes the pointer's address and may change it, so ownership leaves the unique_ptr
    // for the call and returns with reset, even after a failed push.
    SzList* raw = list.release();
    int pushed = ALIBCSzListPush(&raw, szPath);
    list.reset(raw);
    if (pushed < 0)
        return -1;
    FS_INFO** slots = nullptr;
    int ret = FSInfoGetAll(list.get(), &slots);
    // Slot 0 belongs to the single path and may be null. Only the array is freed here; the FS_INFO
    // passes to the caller.
    if (slots) {
        *ppInfo = slots[0];
        free(slots);
    } else {
        LOG_E("FSInfoGetAll(): rgpFSInfo is NULL");
    }
    return ret;
}

void FSInfoFree(FS_INFO* pInfo) { free(pInfo); }

int ARDOFSPathEnum(const FS_PATH_FILTER* pFilter, SzList** ppList) {
    if (!ppList || !*ppList) {
        LOG_D("bad parameter");
        return -1;
    }
    MountTable table;
    if (!table.ok()) {
        LOG_D("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    while (struct mntent* ent = table.Next()) {
        if (strcmp(ent->mnt_type, "aufs") == 0)
            continue;
        if (pFilter) {
            // A plain string prefix, not a path prefix: "/volume" also selects "/volumes/x".
            if (pFilter->szPrefix && !StartsWith(ent->mnt_dir, pFilter->szPrefix))
                continue;
            if (pFilter->flags != 0) {
                // Each test needs both the option and its flag: with flags ARDO_FS_PATH_RO, an
                // entry "rw,relatime" makes both false and is skipped.
                bool ro = StartsWith(ent->mnt_opts, "ro") && (pFilter->flags & ARDO_FS_PATH_RO);
                bool rw = StartsWith(ent->mnt_opts, "rw") && (pFilter->flags & ARDO_FS_PATH_RW);
                if (!ro && !rw)
                    continue;
            }
        }
        if (ALIBCSzListPush(ppList, ent->mnt_dir) < 0)
            return -1;
    }
    return 0;
}

// A full file system also gives 0, so that result does not prove a failure.
uint64_t ARDOFSGetFSAvailSize(const char* szPath) {
    if (!szPath) {
        syslog(LOG_ERR, "%s(%d)bad parameter", kUnit, __LINE__);
        return 0;
    }
    struct statfs st {};
    if (statfs(szPath, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}
