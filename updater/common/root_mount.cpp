#include "updater/common/root_mount.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/conf_flags.h"
#include "corelib/log.h"
#include "corelib/tool_paths.h"
#include "storage/fs_info.h"
#include "updater/common/exec.h"

namespace {
constexpr char kUnit[] = "updater";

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

int UPDTMountRoot(const char* szDevice) {
    int status = ExitStatus(UPDTSpawnWait({kToolMkdir, "-p", UPDT_ROOT_MOUNT}, nullptr, true));
    if (status != 0 && errno != EEXIST) {
        LOG_E("fail to make directory :%s", UPDT_ROOT_MOUNT);
        return status;
    }
    FS_INFO* pInfo = nullptr;
    int found = FSInfoGet(UPDT_ROOT_MOUNT, &pInfo);
    bool mounted = found == 1 && pInfo && szDevice && strcmp(pInfo->szDevice, szDevice) == 0;
    FSInfoFree(pInfo);
    if (mounted) {
        LOG_E("already mounted. dev=%s, path=%s", szDevice, UPDT_ROOT_MOUNT);
        return 0;
    }
    status = ExitStatus(UPDTSpawnWait({kToolMount, szDevice ? szDevice : "", UPDT_ROOT_MOUNT}, nullptr, false));
    if (status != 0) {
        LOG_E("mount root partition failed. devPath=%s, path=%s", szDevice ? szDevice : "", UPDT_ROOT_MOUNT);
        return status;
    }
    return 0;
}

int UPDTUmount(const UPDT_RUN_CONTEXT& ctx, const char* szMountPoint) {
    const char* mode = ctx.netInstall ? "-f" : "-R";
    return ExitStatus(UPDTSpawnWait({kToolUmount, mode, szMountPoint ? szMountPoint : ""}, nullptr, false));
}

int RootMount::Mount() {
    char dev[32];
    int ret = ARDODiskSysDevicePathGet(dev, sizeof dev);
    return ret != 0 ? ret : UPDTMountRoot(dev);
}

int RootMount::Unmount() {
    if (released_) return 0;
    released_ = true;
    return UPDTUmount(ctx_, UPDT_ROOT_MOUNT);
}
