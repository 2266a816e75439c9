/*
 * Runs the steps around the end of a full update, none of which returns a result: failures are
 * logged and the caller goes on. The firmware step mounts the root partition, runs the patch's
 * tool against it and unmounts it again, while the SAS step replaces the volume's copy of the tool
 * with the patch's. The finishing step reads the build number and, for old builds, writes a shell
 * script, runs it and deletes it.
 */
#include "updater/full_update/post_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/remove_tree.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "updater/common/exec.h"
#include "updater/common/root_mount.h"
#include "updater/common/update_log.h"

namespace {
constexpr char kUnit[] = "updater";
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr long kDumpBuildLimit = 5873;

// readlink resolves the data link first, so the dump and its log land in the real PostgreSQL
// directory. The server has to run while pg_dumpall connects, hence the start before and the stop
// after.
constexpr char kPgDumpScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/ardo/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/ardo/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/ardo/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(sizeof kPgDumpScript - 1 == 431, "the dump script is 431 bytes");

// Writes the dump script so that nobody else can have planted or swapped
// it: whatever was at the path is removed, the script is created
// exclusively, never through a link, readable and runnable by root only.
bool WriteDumpScript() {
    if (ALIBCRemoveTree(UPDT_PGDUMP_SCRIPT) != 0) return false;
    UniqueFd fd(open(UPDT_PGDUMP_SCRIPT, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd) return false;
    size_t len = sizeof kPgDumpScript - 1;
    bool ok = write(fd.Get(), kPgDumpScript, len) == static_cast<ssize_t>(len);
    // The umask can clear bits of the mode given to open, so it is set again; the call stands
    // before ok so that it runs even after a short write.
    ok = fchmod(fd.Get(), 0700) == 0 && ok;
    ok = close(fd.Release()) == 0 && ok;
    return ok;
}
}  // namespace

void UPDTDownloadFirmware(const UPDT_RUN_CONTEXT& ctx) {
    RootMount root(ctx);
    int ret = root.Mount();
    if (ret != 0) {
        LOG_E("fail to mount root partition at /tmpRoot, ret=%d", ret);
        LOG_E("Failed to download firmwares");
        return;
    }
    std::string tool = ctx.PatchPath("ardofwupgrade");
    if (PathEntryExists(tool)) {
        std::vector<std::string> cmd = {tool, "--download-fw-with-timeout", ctx.patchDir, UPDT_ROOT_MOUNT};
        if (UPDTExecute(cmd) != 0) {
            LOG_E("%s fail.", UPDTCommandText(cmd).c_str());
            LOG_E("Failed to download firmwares");
        }
    }
    ret = root.Unmount();
    if (ret != 0) LOG_E("fail to umount /tmpRoot, ret=%d", ret);
}

void UPDTCopySasTool(const UPDT_RUN_CONTEXT& ctx) {
    std::string source = ctx.PatchPath("sas_fw_upgrade_tool");
    if (!PathEntryExists(source)) return;
    std::string target = ctx.VolumePath("sas_fw_upgrade_tool");
    // cp -rf into an existing directory would nest the copy one level down, so the old target goes
    // first.
    if (PathEntryExists(target) && ALIBCExec(kToolRm, "-rf", target.c_str(), nullptr, nullptr) != 0)
        LOG_E("remove %s fail [%m]", target.c_str());
    std::vector<std::string> cp = {kToolCp, "-rf", source, target};
    if (UPDTExecute(cp) != 0) LOG_E("%s fail.", UPDTCommandText(cp).c_str());
}

void UPDTFinishPostActions() {
    UPDTSetProgress('C', 100);
    LOG_E("==== Finish updater post-action ====");

    char build[256] = "";
    int len = ALIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0);
    bool dumped = false;
    if (len < 0) {
        LOG_E("Failed to get build number");
    } else if (strtol(build, nullptr, 10) > kDumpBuildLimit) {  // a missing key reads as 0
        // Build 5873 still gets the dump and 5874 skips it; here the flag means only that there is
        // no failure to report.
        dumped = true;
    } else if (!WriteDumpScript()) {
        LOG_E("failed to create script for upgrading PostgreSQL [%m]");
    } else if (!PathEntryExists(UPDT_PGDUMP_SCRIPT) || ALIBCExec(kToolSh, UPDT_PGDUMP_SCRIPT, nullptr, nullptr, nullptr) != 0) {
        LOG_E("failed to dump database" ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
    } else {
        dumped = true;
    }
    // Reached on every path, even when no script was written, so the result is ignored.
    unlink(UPDT_PGDUMP_SCRIPT);
    if (!dumped) LOG_E("Failed to dump pgsql database.");
}
