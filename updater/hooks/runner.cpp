/*
 * Selects and runs version-specific hook functions from two fixed tables, one for before and one
 * for after an upgrade. RunUpgradeHooks reads the installed build number and picks the table,
 * RunUpgradeHookTable walks it in order, ExecHookAction filters by version, and ForkHookAction
 * runs the function in a child process. Only the child's exit status comes back, so a hook cannot
 * hand over results through ordinary memory.
 */
#include "updater/hooks/runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "corelib/file_key_value.h"
#include "corelib/log.h"
#include "corelib/proc_fork.h"
#include "updater/hooks/hooks.h"

namespace {
constexpr char kUnit[] = "updater_hook";

constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr int kBuildNumberSize = 16;

int32_t NoOp() { return 0; }

// The installed build number; 0 when it cannot be read.
int ReadBuildNumber() {
    char szBuild[kBuildNumberSize] = {};
    if (ALIBCFileGetKeyValue(kVersionFile, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        LOG_E("Failed to get buildnum from %s", kVersionFile);
        szBuild[0] = '\0';
    }
    return static_cast<int>(strtol(szBuild, nullptr, 10));
}
}  // namespace

// Entries run from top to bottom. The vault entry is soft, so its failure does not keep
// KptiSyncHook from running; a failure of a hard entry leaves the later ones unrun.
const UpgradeHook g_rgPreUpdateHooks[] = {
    {0, NoOp, HOOK_TYPE_HARD},
    {0, HAPreHookLegacy, HOOK_TYPE_HARD},
    {0, HAPreHookPackage, HOOK_TYPE_HARD},
    {0, HARestoreRemoteDiskInfo, HOOK_TYPE_HARD},
    {23722, UpdateArdoPKIVaultKey, HOOK_TYPE_SOFT},
    {25000, KptiSyncHook, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

const UpgradeHook g_rgPostUpdateHooks[] = {
    {0, NoOp, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

int ForkHookAction(int32_t (*action)()) {
    pid_t pid = ALIBCProcForkCloseIO();
    if (pid < 0) {
        LOG_E("fork failed");
        return -1;
    }
    if (pid == 0) {
        // No exit handlers, no flush of buffers inherited from the runner.
        _exit(action());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A hook that crashed did not do its work.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

int ExecHookAction(const UpgradeHook* pHook, int buildnum) {
    if (!pHook || !pHook->action) {
        LOG_E("bad parameter");
        return -1;
    }
    if (pHook->version != 0) {
        // The limit itself is included: for 25000, builds 24922 and 25000 run the hook and 25556
        // skips it. An unreadable build number arrives as 0, so every versioned hook then runs.
        if (pHook->version < static_cast<uint32_t>(buildnum)) return 0;
        LOG_E("execute hook action for version: %d", static_cast<int>(pHook->version));
    }
    int ret = ForkHookAction(pHook->action);
    if (ret != 0) {
        LOG_E("failed to execute action: %d", static_cast<int>(pHook->version));
        return ret;
    }
    return 0;
}

int RunUpgradeHookTable(const UpgradeHook* rgHooks, int phase, int buildnum) {
    for (const UpgradeHook* pHook = rgHooks; pHook->action; ++pHook) {
        int ret = ExecHookAction(pHook, buildnum);
        if (ret == 0) continue;
        if (phase == HOOK_PHASE_PRE) {
            // A soft failure falls through to the next entry; ExecHookAction has already logged
            // it.
            if (pHook->type == HOOK_TYPE_HARD) {
                LOG_E("upgrade flow is interruptted by hard type pre-hook, err=%d", ret);
                return ret;
            }
        } else {
            LOG_E("post-hook of version %d failed, err=%d", static_cast<int>(pHook->version), ret);
        }
    }
    return 0;
}

int RunUpgradeHooks(int phase) {
    int buildnum = ReadBuildNumber();
    if (phase == HOOK_PHASE_PRE) return RunUpgradeHookTable(g_rgPreUpdateHooks, HOOK_PHASE_PRE, buildnum);
    return RunUpgradeHookTable(g_rgPostUpdateHooks, HOOK_PHASE_POST, buildnum);
}
