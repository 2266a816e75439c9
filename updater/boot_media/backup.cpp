#include "updater/boot_media/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "boot/boot_lock.h"
#include "boot/boot_mount.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "updater/common/planted_path.h"
#include "updater/full_update/staging.h"

namespace {
constexpr char kUnit[] = "updater";

// The backup directory's mode, whatever the umask: root's alone.
constexpr mode_t kBackupDirMode = 0700;

// The wait status a shell would have reported for an ALIBCExecl result.
int WaitStatus(int ret) { return ret > 0 ? ret << 8 : ret; }

// Whether what stands at the name may be removed to make the directory: a
// link, a directory not fit for use, or anything another user owns. A
// file of root's in the way is left as it is.
bool Replaceable(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || st.st_uid != 0;
}

// Makes the backup directory, or keeps an existing one that is fit for use;
// anything else at its name is removed (never through a link) and the
// directory made anew. 0 or -1.
int MakeBackupDir(const std::string& dir) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (mkdir(dir.c_str(), kBackupDirMode) == 0) {
            UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd && fchmod(fd.Get(), kBackupDirMode) == 0) return 0;
            return -1;
        }
        if (errno != EEXIST) return -1;
        if (UPDTIsRootOnlyDir(dir.c_str())) return 0;
        if (!Replaceable(dir)) return -1;
        LOG_E("remove untrusted %s", dir.c_str());
        if (UPDTRemoveTree(dir.c_str()) != 0) return -1;
    }
    return -1;
}
}  // namespace

int ARDOBootBackupPatch(const UPDT_RUN_CONTEXT& ctx, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo) {
    if (!rgInfo || cInfo < 0) return -1;
    const std::string dir = ctx.BackupDir();
    if (MakeBackupDir(dir) != 0) {
        LOG_E("fail to create %s.", UPDT_BACKUP_DIR_NAME);
        return -1;
    }
    for (int i = 0; i < cInfo; i++) {
        const UPDT_BOOT_PATCH_INFO& row = rgInfo[i];
        if (row.blInPatch != 1) continue;
        const std::string source = ARDOBootPath(row.szFile);
        // An absent file has no backup; the restore removes the row's file.
        if (!row.blRequired && !PathEntryExists(source)) continue;
        // The copy makes a new file: never written through an entry (a link
        // of an earlier run) left at the name.
        const std::string target = dir + "/" + row.szFile;
        if (UPDTRemoveTree(target.c_str()) != 0) {
            LOG_E("fail to backup images. cp -f %s %s", source.c_str(), dir.c_str());
            return -1;
        }
        // A file that exists and is not fully copied leaves no backup to
        // restore from (a cut copy of "checksum.ardo" would no longer verify).
        if (ALIBCExecl(kToolCp, ALIBC_PROC_STANDARD, "-f", source.c_str(), dir.c_str(), nullptr) != 0) {
            LOG_E("fail to backup images. cp -f %s %s", source.c_str(), dir.c_str());
            return -1;
        }
    }
    return 0;
}

int ARDOBootRestorePatch(const UPDT_RUN_CONTEXT& ctx, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo) {
    if (!rgInfo || cInfo < 0) return -1;
    const std::string dir = ctx.BackupDir();
    int result = 0;
    for (int i = 0; i < cInfo; i++) {
        const UPDT_BOOT_PATCH_INFO& row = rgInfo[i];
        if (row.blInPatch != 1) {
            LOG_E("Skip restoring [%s]", row.szKey);
            continue;
        }
        LOG_E("Restoring [%s]", row.szKey);
        const std::string source = dir + "/" + row.szFile;
        const std::string target = ARDOBootPath(row.szFile);
        int ret;
        if (PathEntryExists(source)) {
            ret = WaitStatus(ALIBCExecl(kToolCp, ALIBC_PROC_STANDARD, "-f", source.c_str(), target.c_str(), nullptr));
            LOG_E("Copying file [%s] as [%s], result[%d]", source.c_str(), target.c_str(), ret);
        } else {
            ret = unlink(target.c_str());
            LOG_E("Removing file [%s], result[%d]", target.c_str(), ret);
        }
        if (ret != 0) {
            LOG_E("Restore [%s] fail, remove it from ardoboot", row.szKey);
            result = -1;
        }
    }
    return result;
}

int UPDTBootRollback(const UPDT_RUN_CONTEXT& ctx, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo) {
    BootMount boot(BootMount::kBoot);
    if (!boot.Mounted()) {
        LOG_E("fail to rollback flash (mount)");
        return -1;
    }
    if (ARDOBootRestorePatch(ctx, rgInfo, cInfo) != 0) LOG_E("fail to rollback flash (restore)");
    if (boot.Unmount() != 0) LOG_E("fail to rollback flash (unmount)");
    UPDTRemoveStagedFiles(ctx);
    return 0;
}
