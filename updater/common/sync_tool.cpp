/*
 * Runs the sync tool, on request between two state dumps; the first negative result skips the
 * remaining steps.
 */
#include "updater/common/sync_tool.h"

#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/tool_paths.h"
#include "system/system_status_dump.h"

namespace {
constexpr char kUnit[] = "updater_util";
}  // namespace

int ARDOSyncCmd(int blDump) {
    int ret;
    if (blDump && (ret = ARDOSysStatusDump()) < 0) {
        LOG_E("ARDOSysStatusDump() failed");
        return ret;
    }
    // Only a negative result stops here; a positive one passes and the function still returns 0.
    if ((ret = ALIBCExecl(kToolSync, ALIBC_PROC_STANDARD, nullptr)) < 0) {
        LOG_E("ALIBCExecl(%s)i failed", kToolSync);
        return ret;
    }
    if (blDump && (ret = ARDOSysStatusDump()) < 0) {
        LOG_E("ARDOSysStatusDump() failed");
        return ret;
    }
    return 0;
}
