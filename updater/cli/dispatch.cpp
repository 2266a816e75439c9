#include "updater/cli/dispatch.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "boot/boot_lock.h"
#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/proc_fork.h"
#include "corelib/term_signal.h"
#include "corelib/tool_paths.h"
#include "updater/boot_media/factory.h"
#include "updater/cli/launch.h"
#include "updater/common/exec.h"
#include "updater/common/patch_dir.h"
#include "updater/common/root_mount.h"
#include "updater/common/update_log.h"
#include "updater/full_update/flow.h"
#include "updater/full_update/recovery_copy.h"
#include "updater/hooks/runner.h"
#include "updater/precheck/run.h"
#include "updater/version/disk_check.h"
#include "updater/version/patch_auth.h"

namespace {
constexpr char kUnit[] = "updater";

constexpr char kInitrd[] = "/initrd";
constexpr char kNcqScript[] = "/usr/ardo/etc/rc.d/J30DisableNCQ.sh";

// The umask of every run: nothing written is writable by group or others.
constexpr mode_t kUmask = 022;

// Progress value of an invalid command line (letter A).
constexpr int kProgressBadCommandLine = -21;

// Runs a script of the installed system through the shell, without
// arguments, and waits for it. Its exit status, or -1 when it could not run
// or did not end normally.
int RunScript(const char* szScript) {
    int status = UPDTSpawnWait({kToolSh, szScript});
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void UPDTStartRun(UPDT_RUN_OPTIONS* pOpts) {
    pOpts->blEmmcBoot = ALIBCConfIsYes("support_emmc_boot");
    LOG_E("Start of the updater...");
    UPDTLog("Start of the update...");
    UPDTResetOptions(pOpts);
}

void UPDTDetectEnvironment(UPDT_RUN_CONTEXT& ctx) {
    ctx.netInstall = !PathExists(kInitrd);
    if (!ctx.netInstall || !PathExists(kNcqScript)) return;
    if (RunScript(kNcqScript) == 0) LOG_E("Disable NCQ done");
}

int UPDTRunMode(UPDT_PARSE_END end, const UPDT_RUN_OPTIONS& o, UPDT_RUN_CONTEXT& ctx) {
    switch (end) {
    case UPDT_PARSE_HELP:
        UPDTPrintUsage();
        return 0;
    case UPDT_PARSE_INVALID:
        UPDTSetProgress('A', kProgressBadCommandLine);
        return -1;
    case UPDT_PARSE_FACTORY:
    case UPDT_PARSE_BIOS: {
        if (int status = UPDTReenterPatchDir(ctx)) return status;
        if (end == UPDT_PARSE_BIOS) return ARDOBiosUpdate();
        // The factory partition is written only from an authentic patch.
        UPDT_PATCH_AUTH auth;
        if (int status = UPDTAuthenticatePatch(".", ctx.volume, &auth)) {
            UPDTSetProgress('A', -status);
            return status;
        }
        int blStop = 0;
        return ARDOFactoryUpdate(ctx, &blStop);
    }
    case UPDT_PARSE_MODE:
        break;
    }

    UPDTDetectEnvironment(ctx);
    if (!ctx.netInstall) {
        if (o.blDiskCheck) {
            LOG_E("Bad parameters: is network install: %d", ctx.netInstall ? 1 : 0);
            return -1;
        }
        if (o.blRecoverCheck) return UPDTRunRecoverCheck(ctx);
        if (o.blPreCheck) return UPDTPreUpdateCheck(ctx);
        if (o.blPreHook) return RunUpgradeHooks(HOOK_PHASE_PRE);
        if (o.blPostHook) return RunUpgradeHooks(HOOK_PHASE_POST);
    } else {
        if (o.blDiskCheck) return UPDTRunDiskCheck(ctx);
        if (o.blRecoverCheck) return UPDTRunRecoverCheck(ctx);
    }
    return UPDTRunFullUpdate(ctx);
}

int UPDTMain(int argc, char* argv[]) {
    // Files and directories get the modes this program gives them, not
    // what the caller's umask leaves of them (tools it runs inherit it).
    umask(kUmask);
    // Nothing of the caller's environment reaches the programs run as root:
    // no loader variables, no search path of theirs.
    if (ALIBCProcResetEnvironment() != 0) LOG_E("Failed to reset the environment, errno=%m");
    // The upgrade machinery may start us with SIGCHLD ignored (it survives
    // exec): the kernel would then reap every tool at its exit and each
    // failure would read as a success. Before anything forks, children are
    // ours to wait for again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (sigaction(SIGCHLD, &dfl, nullptr) != 0) LOG_E("Failed to restore SIGCHLD, errno=%m");
    // Ended by SIGTERM, SIGINT or SIGHUP, a run first takes down what it
    // mounted and gives back the boot lock and the install counter.
    ALIBCTermCleanupAdd(ARDOBootReleaseOnSignal);
    ALIBCTermCleanupAdd(UPDTRootReleaseOnSignal);
    ALIBCTermSignalsCatch();
    if (std::optional<int> status = UPDTRunLaunchModes(argc, argv)) return *status;
    UPDT_RUN_OPTIONS opts;
    UPDTStartRun(&opts);
    UPDT_PARSE_END end = UPDTParseOptions(argc, argv, &opts);
    UPDT_RUN_CONTEXT ctx = UPDTMakeRunContext(opts, argc > 0 ? argv[0] : "");
    return UPDTRunMode(end, opts, ctx);
}
