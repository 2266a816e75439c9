#include "updater/version/disk_check.h"

#include <string>

#include "corelib/log.h"
#include "updater/common/exec.h"
#include "updater/common/patch_dir.h"
#include "updater/common/root_mount.h"
#include "updater/version/patch_auth.h"
#include "updater/version/upgrade_rule.h"
#include "updater/version/version_info.h"

namespace {
constexpr char kUnit[] = "updater";
constexpr int kStatusNoRootMount = 5;

int CheckMountedSystem(const UPDT_RUN_CONTEXT& ctx) {
    UPDT_SYS_INFO sys{};
    int err = 0;
    // No usable system on the disk: nothing to refuse.
    if (UPDTGetSysInfo(UPDT_ROOT_MOUNT, &sys, &err) != 0) return 0;
    // The patch to check is read only from a directory no other user can
    // change.
    std::string patchDir;
    if (int status = UPDTEnterRootOnlyDir(ctx.volume, &patchDir)) return status;
    // With a trust store (the running system's) the patch is authenticated
    // before anything of it is read; nothing of it was staged by this
    // system.
    UPDT_PATCH_AUTH auth;
    if (int status = UPDTAuthenticatePatch(patchDir, "", &auth, false)) return status;
    UPDT_PATCH_INFO patch{};
    if (UPDTGetPatchInfo(patchDir.c_str(), &patch, &err) != 0) return err;
    return UPDTCheckUpgradeRule(&sys, &patch, 1, 1, &err) == 0 ? 0 : err;
}
}  // namespace

int UPDTRunDiskCheck(const UPDT_RUN_CONTEXT& ctx) {
    RootMount root(ctx);
    if (root.Mount() != 0) {
        LOG_E("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return kStatusNoRootMount;
    }
    return CheckMountedSystem(ctx);
}
