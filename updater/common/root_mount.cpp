#include "updater/common/root_mount.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/conf_flags.h"
#include "corelib/log.h"
#include "corelib/mount_point.h"
#include "corelib/tool_paths.h"
#include "storage/fs_info.h"
#include "updater/common/exec.h"

namespace {
constexpr char kUnit[] = "updater";

// The process whose RootMount mounted "/tmpRoot" and has not unmounted it
// yet (read by the termination handler).
std::atomic<pid_t> g_rootMounter{0};

// The exit status of a run, or -1 when it did not exit normally.
int ExitStatus(int waitStatus) {
    if (waitStatus == -1 || !WIFEXITED(waitStatus)) return -1;
    return WEXITSTATUS(waitStatus);
}
}  // namespace

int ARDODiskSysDevicePathGet(char* szDevPath, size_t cbDevPath) {
    if (!szDevPath || cbDevPath == 0) {
        LOG_E("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (ALIBCConfSupportRaid())
        snprintf(szDevPath, cbDevPath, "%s", "/dev/md0");
    else if (ALIBCIsKelModel())
        snprintf(szDevPath, cbDevPath, "%s/%sa5", "/dev", "sd");
    else
        snprintf(szDevPath, cbDevPath, "%s/%sa1", "/dev", "sd");
    return 0;
}

int UPDTMountRoot(const char* szDevice, bool blReadOnly) {
    // A directory of root's, mode 0700, whatever stood there before.
    if (!ALIBCMountPointMake(UPDT_ROOT_MOUNT)) {
        LOG_E("fail to make directory :%s", UPDT_ROOT_MOUNT);
        return -1;
    }
    FS_INFO* pInfo = nullptr;
    int found = FSInfoGet(UPDT_ROOT_MOUNT, &pInfo);
    bool mounted = found == 1 && pInfo && szDevice && strcmp(pInfo->szDevice, szDevice) == 0;
    FSInfoFree(pInfo);
    if (mounted) {
        LOG_E("already mounted. dev=%s, path=%s", szDevice, UPDT_ROOT_MOUNT);
        return 0;
    }
    const std::string dev = szDevice ? szDevice : "";
    int status = 0;
    if (!blReadOnly) {
        status = ExitStatus(UPDTSpawnWait({kToolMount, dev, UPDT_ROOT_MOUNT}, nullptr, false));
    } else if (ALIBCDeviceMounted(dev.c_str())) {
        // The partition is live (the running system's root): a second
        // mount shares its file system and must take its read-write state,
        // so this mount alone is made read-only afterwards; nothing is
        // written, the file system is mounted already.
        status = ExitStatus(UPDTSpawnWait({kToolMount, dev, UPDT_ROOT_MOUNT}, nullptr, false));
        if (status == 0) {
            status = ExitStatus(UPDTSpawnWait({kToolMount, "-o", "remount,ro,bind", UPDT_ROOT_MOUNT}, nullptr, false));
            if (status != 0) (void)ExitStatus(UPDTSpawnWait({kToolUmount, UPDT_ROOT_MOUNT}, nullptr, false));
        }
    } else {
        status = ExitStatus(UPDTSpawnWait({kToolMount, "-o", "ro", dev, UPDT_ROOT_MOUNT}, nullptr, false));
    }
    if (status != 0) {
        LOG_E("mount root partition failed. devPath=%s, path=%s", dev.c_str(), UPDT_ROOT_MOUNT);
        return status;
    }
    return 0;
}

int UPDTUmount(const UPDT_RUN_CONTEXT& ctx, const char* szMountPoint) {
    const char* mode = ctx.netInstall ? "-f" : "-R";
    return ExitStatus(UPDTSpawnWait({kToolUmount, mode, szMountPoint ? szMountPoint : ""}, nullptr, false));
}

void UPDTRootReleaseOnSignal() {
    if (g_rootMounter.load() != getpid()) return;
    // The whole tree at once, as "umount -R" takes it down.
    if (umount2(UPDT_ROOT_MOUNT, UMOUNT_NOFOLLOW) != 0) (void)umount2(UPDT_ROOT_MOUNT, UMOUNT_NOFOLLOW | MNT_DETACH);
    g_rootMounter = 0;
}

int RootMount::Mount(bool readOnly) {
    g_rootMounter = getpid();
    char dev[32];
    int ret = ARDODiskSysDevicePathGet(dev, sizeof dev);
    return ret != 0 ? ret : UPDTMountRoot(dev, readOnly);
}

int RootMount::Unmount() {
    if (released_) return 0;
    released_ = true;
    int status = UPDTUmount(ctx_, UPDT_ROOT_MOUNT);
    g_rootMounter = 0;
    return status;
}
