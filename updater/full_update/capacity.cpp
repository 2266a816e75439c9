/*
 * Decides whether a patch fits the machine: the system partition's size, the version rules, the
 * model, free room on an internal volume for older builds and, in network install, the system
 * already on the disk. CheckPackageSize runs these in that order and returns the code of the first
 * refusal. The patch record is read before anything else, because the later steps take their sizes
 * and rules from it. Partition sizes come from an sfdisk listing or, on RAID models, from the md
 * device. UPDTCheckVolumeMounted stands apart: it tests that the target volume is a mount of its
 * own.
 */
#include "updater/full_update/capacity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "corelib/conf_flags.h"
#include "corelib/file_stream.h"
#include "corelib/log.h"
#include "corelib/proc_io.h"
#include "corelib/proc_popen.h"
#include "corelib/sz_list.h"
#include "corelib/unique_fd.h"
#include "storage/fs_info.h"
#include "storage/volume_path.h"
#include "updater/common/exec.h"
#include "updater/common/root_mount.h"
#include "updater/common/update_log.h"
#include "updater/version/upgrade_rule.h"

namespace {
constexpr char kUnit[] = "updater";

constexpr long long kSysMarginKB = 10240;
constexpr unsigned long long kResizableRoomKB = 361431;
// Sector counts, matched exactly, while the room above is in kilobytes: 530082 sectors are 265041
// KB and 273042 are 136521 KB.
constexpr uint64_t kResizableSizes[] = {530082, 273042};
constexpr uint64_t kNextPartStartLimit = 1333331;
constexpr int kVolumeCheckBuildLimit = 7277;
constexpr int kStatusNoRoom = 16;
constexpr int kStatusNoRootMount = 5;

// Must agree with ARDODiskSysDevicePathGet, which names sda5 or sda1 by the same test; otherwise
// the partition measured here would not be the one that gets mounted.
int SysPartitionNumber() { return ALIBCIsKelModel() ? 5 : 1; }
int NextPartitionNumber() { return ALIBCIsKelModel() ? 7 : 3; }

// The size of the RAID system device in kilobytes, or -1.
long long RaidDeviceKB() {
    UniqueFd fd(open("/dev/md0", O_RDONLY | O_CLOEXEC));
    if (!fd) {
        LOG_E("Failed to open [%s]", "/dev/md0");
        return -1;
    }
    uint64_t bytes = 0;
    int rc = ioctl(fd.Get(), BLKGETSIZE64, &bytes);
    fd.Reset();
    if (rc != 0) {
        LOG_E("Failed to ioctl get size [BLKGETSIZE64]");
        return -1;
    }
    return static_cast<long long>(bytes / 1024);
}

// The room check on the internal volumes of old systems: 0 when found (or
// there is nothing but external volumes), else 16.
int CheckVolumeRoom(long long packageExtractKB) {
    SzList* pList = ALIBCSzListAlloc(1024);
    if (!pList) {
        LOG_E("%s, err=%d", "CheckPackageSize", -1);
        return kStatusNoRoom;
    }
    // A need beyond any disk saturates: it is refused like any other.
    long long needKB = 0;
    if (__builtin_mul_overflow(packageExtractKB, 2LL, &needKB)) needKB = LLONG_MAX;
    FS_PATH_FILTER filter{};
    filter.szPrefix = "/volume";
    filter.flags = 1;
    if (ARDOFSPathEnum(&filter, &pList) != 0) {
        LOG_E("Failed to enumerate file system path, errno=%d \n", ALIBCErrGet());
        ALIBCSzListFree(pList);
        LOG_E("%s, err=%d", "CheckPackageSize", -1);
        return kStatusNoRoom;
    }
    int count = pList->nItem;
    int external = 0;
    bool found = false;
    for (int i = 0; i < count && !found; i++) {
        const char* path = ALIBCSzListGet(pList, i);
        int volNumber = 0, kind = 0;
        if (!path || ARDOVolumePathParse(path, &volNumber, &kind) != 1 || kind != 1) {
            external++;
            continue;
        }
        long long freeKB = static_cast<long long>(ARDOFSGetFSAvailSize(path) / 1024);
        // One volume must hold the whole need, as free space is not summed. For 500000 KB of
        // packages the need is 1000000 KB, and exactly that much free is still refused.
        found = needKB < freeKB;
    }
    ALIBCSzListFree(pList);
    // An empty list passes too, since 0 external equals a count of 0. Entries that are null or do
    // not parse were counted as external.
    if (found || external == count) {
        if (found)
            LOG_E("[%s] Find [%d] internal volume, external volume count= [%d]", "CheckPackageSize", count, external);
        LOG_E("%s, err=%d", "CheckPackageSize", 0);
        return 0;
    }
    LOG_E("[%s] Find [%d] internal volume, external volume count= [%d]", "CheckPackageSize", count, external);
    char msg[256];
    // The division drops the fraction, so one is added to keep the figure from falling below the
    // need: 1000000 KB gives 976, shown as 977.00 MB.
    snprintf(msg, sizeof msg,
             "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
             static_cast<double>(needKB / 1024 + 1));
    UPDTSetMessage(UPDT_MESSAGE_KEY_EXTRA, msg);
    LOG_E("%s, err=%d", "CheckPackageSize", -1);
    return kStatusNoRoom;
}

// Network install: the rules against the system found on the disk (none
// found passes).
int CheckSystemOnDisk(RootMount& root, const UPDT_PATCH_INFO* pPatch) {
    if (root.Mount() != 0) {
        LOG_E("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return kStatusNoRootMount;
    }
    UPDT_SYS_INFO disk{};
    int err = 0;
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT, &disk, &err) != 0) return 0;
    return UPDTCheckUpgradeRule(&disk, pPatch, 1, 1, &err) == 0 ? 0 : err;
}

// A non-null pRoot doubles as the network install flag and is mounted only in the last step, so an
// earlier refusal never touches the disk's root partition. The caller owns it and releases the
// mount.
int CheckPackageSizeSteps(const UPDT_RUN_CONTEXT& ctx, RootMount* pRoot, UPDT_PATCH_INFO* pPatch) {
    const int blNetInstall = pRoot ? 1 : 0;
    *pPatch = UPDT_PATCH_INFO{};
    int err = 0;
    // Without a readable patch record nothing may be written: end with the
    // reader's code.
    if (UPDTGetPatchInfo(ctx.patchDir.c_str(), pPatch, &err) != 0) {
        *pPatch = UPDT_PATCH_INFO{};
        // The fallback keeps a failed read that left err at 0 from being returned as success.
        return err ? err : UPDT_ERR_PATCH_VERSION;
    }
    if (!UPDTCheckSysPartitionSize(pPatch->extractSizeKB)) {
        UPDTSetMessage(UPDT_MESSAGE_KEY_EXTRA,
                       "System volume is insufficient to extract upgrade patch, please backup all files and restore to "
                       "factory default.");
        return kStatusNoRoom;
    }
    UPDT_SYS_INFO sys{};
    if (UPDTGetSysInfo("/", &sys, &err) != 0) return err;
    if (UPDTCheckUpgradeRule(&sys, pPatch, blNetInstall, 0, &err) != 0) return err;
    if (!UPDTIsSameModel(sys.szUnique, pPatch->szUnique)) return UPDT_ERR_MODEL;
    // The limit is inclusive: build 7277 still gets the volume check, 7278 skips it.
    if (sys.buildNumber <= kVolumeCheckBuildLimit) {
        int status = CheckVolumeRoom(pPatch->packageExtractSizeKB);
        if (status != 0) return status;
    }
    return pRoot ? CheckSystemOnDisk(*pRoot, pPatch) : 0;
}
}  // namespace

// Returns the partition's size in sectors, or -1 when the arguments are bad, the tool cannot be
// started or its first line has fewer than five words. Only that first line is read. The type is
// parsed as hexadecimal, the other numbers as decimal. Both out pointers may be null and stay
// untouched on failure.
long long DiskPartitionSizeGet(int nPart, const char* szDisk, uint64_t* pStart, unsigned int* pType) {
    if (nPart <= 0 || !szDisk) return -1;
    if (strncmp(szDisk, "/dev/", 5) == 0) szDisk += 5;
    std::string part = "-N" + std::to_string(nPart);
    std::string disk = std::string("/dev/") + szDisk;
    PopenStream pipe(
        ALIBCPopen("/sbin/sfdisk", "r", "-uS", "-l", part.c_str(), disk.c_str(), static_cast<char*>(nullptr)));
    if (!pipe.get()) return -1;
    char line[256];
    if (!ALIBCProcFgets(line, sizeof line, pipe.get())) return -1;
    // Device, start, end, sectors, type.
    std::vector<std::string> fields;
    for (char* tok = strtok(line, " \t\n"); tok; tok = strtok(nullptr, " \t\n")) fields.emplace_back(tok);
    if (fields.size() < 5) return -1;
    char* end = nullptr;
    unsigned long long start = strtoull(fields[1].c_str(), &end, 10);
    long long size = strtoll(fields[3].c_str(), &end, 10);
    unsigned long type = strtoul(fields[4].c_str(), &end, 16);
    if (pStart) *pStart = start;
    if (pType) *pType = static_cast<unsigned int>(type);
    return size;
}

// A partition counts as resizable when the next one starts beyond sector 1333331 and its own size
// is one of the two known ones. A failed lookup answers 0, so the caller falls back to the
// partition's present size.
int UPDTIsSysPartitionResizable(uint64_t cSectors) {
    uint64_t start = 0;
    int next = NextPartitionNumber();
    if (DiskPartitionSizeGet(next, "/dev/sda", &start, nullptr) < 0) {
        LOG_E("RCPartitionConfigs(/dev/sda%d) failed", next);
        return 0;
    }
    if (start <= kNextPartStartLimit) {
        LOG_E("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    for (uint64_t size : kResizableSizes)
        if (cSectors == size) return 1;
    return 0;
}

// Room equal to the need passes. A resizable partition of 530082 sectors counts as 361431 KB
// instead of 265041, so with the margin of 10240 KB the largest extract size it accepts is 351191
// KB.
int UPDTCheckSysPartitionSize(long long extractKB) {
    long long needKB = 0;
    if (__builtin_add_overflow(extractKB, kSysMarginKB, &needKB)) {
        LOG_E("System Partition is not sufficient. (extract size %lld KB)", extractKB);
        return 0;
    }
    unsigned long roomKB = 0;
    if (ALIBCConfSupportRaid()) {
        long long kb = RaidDeviceKB();
        if (kb < 0) return 0;
        roomKB = static_cast<unsigned long>(kb);
    } else {
        int sys = SysPartitionNumber();
        long long sectors = DiskPartitionSizeGet(sys, "/dev/sda", nullptr, nullptr);
        if (sectors < 0) {
            LOG_E("RCPartitionConfigs(/dev/sda%d) failed", sys);
            return 0;
        }
        roomKB = UPDTIsSysPartitionResizable(static_cast<uint64_t>(sectors)) ? kResizableRoomKB
                                                                             : static_cast<unsigned long>(sectors / 2);
    }
    if (static_cast<long long>(roomKB) < needKB) {
        LOG_E("System Partition is not sufficient. (%lu < %lld)", roomKB, needKB);
        return 0;
    }
    return 1;
}

int UPDTCheckVolumeMounted(const UPDT_RUN_CONTEXT& ctx) {
    // Trailing slashes are cut because the mount table is compared as text: "/volume1/" would not
    // match "/volume1". A lone "/" is kept.
    std::string volume = ctx.volume;
    while (volume.size() > 1 && volume.back() == '/') volume.pop_back();
    struct stat vol, root;
    if (stat(volume.c_str(), &vol) != 0 || stat("/", &root) != 0) {
        LOG_E("Failed to stat volume %s [%m]", volume.c_str());
        return kStatusNoRoom;
    }
    // A directory whose volume is not mounted lies on the root file system and shares its device
    // number, so data written there would fill the system partition.
    if (vol.st_dev == root.st_dev) {
        LOG_E("%s is not a mounted volume", volume.c_str());
        return kStatusNoRoom;
    }
    // A different device is not enough, since a subdirectory of another mount has one too; the
    // path itself must be listed as a mount point.
    UniqueFile mounts(setmntent("/proc/mounts", "re"));
    if (!mounts) {
        LOG_E("Failed to open %s [%m]", "/proc/mounts");
        return kStatusNoRoom;
    }
    struct mntent entry;
    char buf[4096];
    while (getmntent_r(mounts.get(), &entry, buf, sizeof buf))
        if (volume == entry.mnt_dir) return 0;
    LOG_E("%s is not a mounted volume", volume.c_str());
    return kStatusNoRoom;
}

int CheckPackageSize(const UPDT_RUN_CONTEXT& ctx, int blNetInstall, UPDT_PATCH_INFO* pPatch) {
    if (!pPatch) return UPDT_ERR_PATCH_VERSION;
    // In network install "/tmpRoot" is released however the check ended.
    std::optional<RootMount> root;
    // Constructed only for network install, because its destructor unmounts even when Mount was
    // never called.
    if (blNetInstall) root.emplace(ctx);
    return CheckPackageSizeSteps(ctx, root ? &*root : nullptr, pPatch);
}
