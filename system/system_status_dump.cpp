/*
 * Runs the dump tool with its one argument, turns every non-negative result into 0 and passes a
 * negative one through.
 */
#include "system/system_status_dump.h"

#include "corelib/log.h"
#include "corelib/proc_exec.h"

namespace {
constexpr char kUnit[] = "system_status_dump";
}  // namespace

int ARDOSysStatusDump() {
    int ret = ALIBCExecl(ARDO_SYSTEM_DUMP_TOOL, ALIBC_PROC_STANDARD, ARDO_SYSTEM_DUMP_ARG, nullptr);
    if (ret < 0) {
        LOG_E("ALIBCExecl(%s) failed", ARDO_SYSTEM_DUMP_TOOL);
        return ret;
    }
    return 0;
}
