#include "updater/common/sync_tool.h"

#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "system/system_status_dump.h"

namespace {
constexpr char kUnit[] = "updater_util";
constexpr char kSync[] = "/bin/sync";
}  // namespace

int ARDOSyncCmd(int blDump) {
    int ret;
    if (blDump && (ret = ARDOSysStatusDump()) < 0) {
        LOG_E("ARDOSysStatusDump() failed");
        return ret;
    }
    if ((ret = ALIBCExecl(kSync, ALIBC_PROC_STANDARD, nullptr)) < 0) {
        LOG_E("ALIBCExecl(%s)i failed", kSync);
        return ret;
    }
    if (blDump && (ret = ARDOSysStatusDump()) < 0) {
        LOG_E("ARDOSysStatusDump() failed");
        return ret;
    }
    return 0;
}
