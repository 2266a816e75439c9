/*
 * Mounts the disk's root partition, compares the system found there with the patch under the
 * upgrade rules, and unmounts it again whether the check passed or failed.
 */
#include "updater/mode_disk_check.h"

#include "corelib/log.h"
#include "updater/updater_exec.h"
#include "updater/updater_options.h"
#include "updater/upgrade_rule.h"
#include "updater/version_info.h"

namespace {
constexpr char kUnit[] = "updater";
constexpr int kStatusNoRootMount = 5;

int CheckMountedSystem() {
    UPDT_SYS_INFO sys{};
    int err = 0;
    // No usable system on the disk: nothing to refuse.
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT, &sys, &err) != 0) return 0;
    UPDT_PATCH_INFO patch{};
    if (UPDTGetPatchInfo(g_updtOpts.szVolume, &patch, &err) != 0) return err;
    // err, filled by the rule check, becomes the exit status when the patch is refused.
    return UPDTCheckUpgradeRule(&sys, &patch, 1, 1, &err) == 0 ? 0 : err;
}
}  // namespace

int UPDTRunDiskCheck() {
    char dev[32];
    if (ARDODiskSysDevicePathGet(dev, sizeof dev) != 0 || UPDTMountRoot(dev) != 0) {
        LOG_E("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        UPDTUmount(UPDT_ROOT_MOUNT);
        return kStatusNoRootMount;
    }
    int status = CheckMountedSystem();
    UPDTUmount(UPDT_ROOT_MOUNT);
    return status;
}
