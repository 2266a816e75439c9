#include "updater/full_update/recovery_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "lib/cksum/cksum_check_dir.h"
#include "updater/boot_media/checksum_grep.h"
#include "updater/boot_media/file_switch.h"
#include "updater/boot_media/install.h"
#include "updater/common/exec.h"
#include "updater/common/root_mount.h"
#include "updater/full_update/patch_files.h"

namespace {
constexpr char kUnit[] = "updater";

constexpr size_t kRecoverDirMax = 1023;

// Warns when the listed files need more room than the root partition has.
// False only when the partition's statistics cannot be read.
bool CheckRoom(char (*rgszNames)[UPDT_PATCH_FILE_NAME_SIZE], int cNames) {
    struct statfs fs;
    if (statfs(UPDT_ROOT_MOUNT, &fs) != 0) {
        LOG_E("failed to statfs %s", UPDT_ROOT_MOUNT);
        LOG_E("not enough space for backup ardo image.");
        return false;
    }
    long long room = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_bsize);
    for (int i = 0; i < cNames; ++i) {
        struct stat st;
        if (stat(rgszNames[i], &st) != 0) {
            LOG_E("can't stat file %s", rgszNames[i]);
            break;
        }
        room -= static_cast<long long>(st.st_blocks) * 512;
    }
    if (room < 0) LOG_E("not enough space.");
    return true;
}

// Puts the verified new copy at dir in one step: exchanged with the
// previous copy (which then goes), or renamed into place when there is
// none. 0 or -1, logged.
int SwitchCopy(const std::string& staged, const std::string& dir) {
    const std::string parent = dir.substr(0, dir.rfind('/'));
    UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool exchanged = false;
    if (parentFd && renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
        exchanged = true;
    } else if (!parentFd || errno != ENOENT || rename(staged.c_str(), dir.c_str()) != 0) {
        LOG_E("fail to switch %s to %s [%m]", staged.c_str(), dir.c_str());
        return -1;
    }
    if (fsync(parentFd.Get()) != 0) {
        LOG_E("fail to sync %s [%m]", parent.c_str());
        return -1;
    }
    // The previous copy, now under the staged name.
    if (exchanged && ALIBCExecl(kToolRm, ALIBC_PROC_STANDARD, "-rf", staged.c_str(), nullptr) != 0)
        LOG_E("fail to clear ardo boot folder (%s).", staged.c_str());
    return 0;
}

// Makes the copy on the mounted root partition. The previous copy is the
// last good one: the new one is built beside it under the staged name,
// synced and verified against its checksum file before it takes its place.
// 0 or -1, logged.
int CopyFiles(char (*rgszNames)[UPDT_PATCH_FILE_NAME_SIZE], int cNames, const std::string& dir) {
    if (!CheckRoom(rgszNames, cNames)) return -1;

    const std::string staged = UPDTStagedPath(dir);
    int r = ALIBCExecl(kToolRm, ALIBC_PROC_STANDARD, "-rf", staged.c_str(), nullptr);
    if (r != 0) LOG_E("fail to clear ardo boot folder (%s). WEXITSTATUS()=%d", staged.c_str(), r);
    r = ALIBCExecl(kToolMkdir, ALIBC_PROC_STANDARD, "-p", "-m", "0755", staged.c_str(), nullptr);
    if (r != 0) {
        LOG_E("fail to create ardo boot folder (%s). WEXITSTATUS()=%d", dir.c_str(), r);
        LOG_E("fail to make ardo boot folder (%s).", dir.c_str());
        return -1;
    }
    // The working file is made anew, never through a link planted in its
    // place; every file's lines are appended to it.
    (void)unlink(UPDT_RECOVER_CKSUM_WORK_FILE);
    UniqueFd work(UPDTCreateWorkFile(UPDT_RECOVER_CKSUM_WORK_FILE));

    for (int i = 0; i < cNames; ++i) {
        const char* name = rgszNames[i];
        if (ALIBCExecl(kToolCp, kCopyFlagsInPatchDir, "-rf", "--", name, staged.c_str(), nullptr) != 0) {
            LOG_E("fail to backup image files. file(%s), to path(%s)", name, dir.c_str());
            LOG_E("fail to back up image to %s", dir.c_str());
            return -1;
        }
        r = work ? UPDTPickFileLines(name, kArdoCksumFileName, work.Get()) : UPDT_GREP_ERROR;
        if (r != 0) {
            LOG_E("failed to get checksum, file(%s), Error[%d]", name, r);
            LOG_E("fail to back up image to %s", dir.c_str());
            return -1;
        }
    }
    const std::string cksum = staged + "/" + kArdoCksumFileName;
    if (ALIBCExecl(kToolCp, kCopyFlagsInPatchDir, "-af", UPDT_RECOVER_CKSUM_WORK_FILE, cksum.c_str(), nullptr) != 0) {
        LOG_E("failed to update recover patch checksum");
        LOG_E("fail to back up image to %s", dir.c_str());
        return -1;
    }
    UniqueFd stagedFd(open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stagedFd || syncfs(stagedFd.Get()) != 0 || ARDOCksumVerifyDir(staged.c_str()) != 0) {
        LOG_E("fail to verify recover patch at %s", staged.c_str());
        LOG_E("fail to back up image to %s", dir.c_str());
        return -1;
    }
    return SwitchCopy(staged, dir);
}
}  // namespace

int UPDTBackupRecoverPatch(const UPDT_RUN_CONTEXT& ctx) {
    RootMount root(ctx);
    char names[UPDT_PATCH_FILE_MAX][UPDT_PATCH_FILE_NAME_SIZE] = {};
    int cNames = 0;
    if (UPDTListPatchFiles(".", names, sizeof(names), &cNames) != 0) {
        LOG_E("fail to get system patch file names");
        return -1;
    }
    if (root.Mount() != 0) {
        LOG_E("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return -1;
    }
    std::string dir = std::string(UPDT_ROOT_MOUNT) + UPDT_RECOVER_PATCH_DIR;
    if (dir.size() > kRecoverDirMax) dir.resize(kRecoverDirMax);
    int result = CopyFiles(names, cNames, dir);
    // A copy that did not take the place of the previous one goes.
    const std::string staged = UPDTStagedPath(dir);
    if (result != 0 && ALIBCExecl(kToolRm, ALIBC_PROC_STANDARD, "-rf", staged.c_str(), nullptr) != 0)
        LOG_E("fail to clear ardo boot folder (%s).", staged.c_str());
    if (result == 0) LOG_E("successfully backup image for System Migration in path (%s).", dir.c_str());
    return result;
}

int UPDTRunRecoverCheck(const UPDT_RUN_CONTEXT& ctx) {
    std::string path = (ctx.recoverRoot + UPDT_RECOVER_PATCH_DIR).substr(0, kRecoverDirMax);
    if (ARDOBootVerifyPatch(path.c_str()) != 0) {
        LOG_E("fail to verify recover patch at %s", path.c_str());
        return -1;
    }
    return 0;
}
