/*
 * Takes a run from the command line to its exit status, with g_updtOpts as the state the steps
 * share. The order in UPDTMain is fixed: the defaults come first because the reset would wipe
 * parsed options, and detection comes before the mode choice, which reads blNetInstall.
 */
#include "updater/updater_driver.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "updater/mode_disk_check.h"
#include "updater/mode_full_update.h"
#include "updater/mode_hooks.h"
#include "updater/mode_pre_check.h"
#include "updater/mode_recover_check.h"
#include "updater/updater_exec.h"
#include "updater/updater_log.h"
#include "updater/updater_options.h"

extern char** environ;

namespace {
constexpr char kUnit[] = "updater";

constexpr char kInitrd[] = "/initrd";
constexpr char kShell[] = "/bin/sh";
constexpr char kNcqScript[] = "/usr/ardo/etc/rc.d/J30DisableNCQ.sh";

// Runs a script of the installed system through the shell, without
// arguments, and waits for it. Its exit status, or -1 when it could not run
// or did not end normally.
int RunScript(const char* szScript) {
    int status = UPDTSpawnWait({kShell, szScript});
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

void UPDTStartRun() {
    // Read before the reset, which carries this one flag over; the parser needs it for -g.
    g_updtOpts.blEmmcBoot = ALIBCConfIsYes("support_emmc_boot");
    LOG_E("Start of the updater...");
    UPDTLog("Start of the update...");
    UPDTResetOptions();
}

void UPDTDetectEnvironment() {
    g_updtOpts.blNetInstall = PathExists(kInitrd) ? 0 : 1;
    if (!g_updtOpts.blNetInstall || !PathExists(kNcqScript)) return;
    // A script that fails or cannot run leaves no line here and does not stop the run.
    if (RunScript(kNcqScript) == 0) LOG_E("Disable NCQ done");
}

int UPDTRunMode(const char* szProgram) {
    const UPDT_RUN_OPTIONS& o = g_updtOpts;
    if (!o.blNetInstall) {
        if (o.blDiskCheck) {
            LOG_E("Bad parameters: is network install: %d", o.blNetInstall);
            return -1;
        }
        // With several mode options set, the first match in this order wins: -a and -k pre
        // together run only the recover check.
        if (o.blRecoverCheck) return UPDTRunRecoverCheck();
        if (o.blPreCheck) return UPDTRunPreCheck();
        if (o.blPreHook) return UPDTRunPreHooks();
        if (o.blPostHook) return UPDTRunPostHooks();
    } else {
        // Here -p and -k are not looked at; without -d or -a the full update runs.
        if (o.blDiskCheck) return UPDTRunDiskCheck();
        if (o.blRecoverCheck) return UPDTRunRecoverCheck();
    }
    return UPDTRunFullUpdate(szProgram);
}

int UPDTMain(int argc, char* argv[]) {
    UPDTStartRun();
    int status = 0;
    // Options that end the run, such as -h or -f, finish inside the parser, before the environment
    // is detected.
    if (UPDTParseOptions(argc, argv, &status)) return status;
    UPDTDetectEnvironment();
    return UPDTRunMode(argc > 0 ? argv[0] : "");
}
