#include "updater/boot_media/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot_lock.h"
#include "boot/boot_mount.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/remove_tree.h"
#include "corelib/root_owned.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "lib/cksum/cksum_check_dir.h"
#include "updater/boot_media/file_switch.h"

namespace {
constexpr char kUnit[] = "updater";

// The backup directory's mode, whatever the umask: root's alone.
constexpr mode_t kBackupDirMode = 0700;

// Passes of a restore or a repair whose copies or switch failed: a worn
// device may answer one write with an error and take the next.
constexpr int kRestoreAttempts = 3;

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
        if (IsRootOnlyDir(dir.c_str())) return 0;
        if (!Replaceable(dir)) return -1;
        LOG_E("remove untrusted %s", dir.c_str());
        if (ALIBCRemoveTree(dir.c_str()) != 0) return -1;
    }
    return -1;
}

// The regular files of the backup directory, checksum file excluded.
std::vector<std::string> BackupFiles(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename();
        if (name != UPDT_CHECKSUM_FILE && e.is_regular_file(ec) && !e.is_symlink(ec)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Puts the whole verified set of the backup directory back onto the
// mounted boot partition, the same way the install switches: staged
// copies, then one switch with the checksum file last. Files of the
// partition the set does not hold stay; they are not listed. 0 or -1.
int RestoreVerifiedSetOnce(const std::string& dir) {
    (void)UPDTRemoveStagedLeftovers(ARDO_BOOT_MOUNT_POINT);
    FileSwitch sw;
    std::vector<std::string> names = BackupFiles(dir);
    names.push_back(UPDT_CHECKSUM_FILE);
    for (const std::string& name : names) {
        LOG_E("Restoring [%s]", name.c_str());
        const std::string source = dir + "/" + name;
        const std::string target = ARDOBootPath(name.c_str());
        int ret = WaitStatus(UPDTStageCopy(source.c_str(), target, "-f"));
        LOG_E("Copying file [%s] as [%s], result[%d]", source.c_str(), target.c_str(), ret);
        if (ret != 0) {
            LOG_E("Restore [%s] fail, remove it from ardoboot", name.c_str());
            return -1;
        }
        if (name == UPDT_CHECKSUM_FILE) {
            sw.Checksum(target, true);
        } else {
            sw.Replace(target);
        }
    }
    std::string failed;
    if (sw.Commit(&failed) != 0) {
        LOG_E("Restore [%s] fail, remove it from ardoboot", failed.c_str());
        return -1;
    }
    return 0;
}

// The repair, pass after pass until the partition verifies.
int RestoreVerifiedSet(const std::string& dir) {
    for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
        if (RestoreVerifiedSetOnce(dir) == 0 && ARDOCksumVerifyDir(ARDO_BOOT_MOUNT_POINT) == 0) return 0;
        LOG_E("failed to repair the boot partition from %s, retry %d", dir.c_str(), attempt);
    }
    return -1;
}

// A backup left by a run cut in its install is the one complete set there
// is: when the partition does not match its checksum file and the backup
// does, the partition gets the backup back and the backup stays as it is.
// 0 when the partition verifies now (or nothing better is at hand: no
// verified backup), -1 when the repair failed.
int RepairFromVerifiedBackup(const std::string& dir) {
    if (ARDOCksumVerifyDir(ARDO_BOOT_MOUNT_POINT) == 0) return 0;
    if (ARDOCksumVerifyDir(dir.c_str()) != 0) return 0;
    return RestoreVerifiedSet(dir);
}

// One pass of the restore. *pblIoFailed tells whether a copy or the switch
// failed (worth another pass), as opposed to a row that only reports a
// file to remove that is not there.
int RestoreOnce(const std::string& dir, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo, bool* pblIoFailed) {
    *pblIoFailed = false;
    (void)UPDTRemoveStagedLeftovers(ARDO_BOOT_MOUNT_POINT);
    // The backup goes back as the install came: staged copies first, then
    // one switch with the checksum file last.
    FileSwitch sw;
    std::vector<std::pair<std::string, const char*>> switched;   // target, key
    bool staged = true;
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
        const bool sums = strcmp(row.szFile, UPDT_CHECKSUM_FILE) == 0;
        int ret;
        if (PathEntryExists(source)) {
            ret = WaitStatus(UPDTStageCopy(source.c_str(), target, "-f"));
            LOG_E("Copying file [%s] as [%s], result[%d]", source.c_str(), target.c_str(), ret);
            staged = staged && ret == 0;
            if (ret == 0 && sums) sw.Checksum(target, true);
            if (ret == 0 && !sums) sw.Replace(target);
        } else {
            // The removal itself waits for the switch; a file that is not
            // there fails as its unlink would.
            ret = PathEntryExists(target) ? 0 : -1;
            LOG_E("Removing file [%s], result[%d]", target.c_str(), ret);
            if (ret == 0 && sums) sw.Checksum(target, false);
            if (ret == 0 && !sums) sw.Remove(target);
        }
        if (ret != 0) {
            LOG_E("Restore [%s] fail, remove it from ardoboot", row.szKey);
            result = -1;
        } else {
            switched.emplace_back(target, row.szKey);
        }
    }
    if (!staged) *pblIoFailed = true;
    // Without every backup copy the partition keeps the set it holds, which
    // is whole: a part of the old set would match neither checksum file.
    std::string failed;
    if (staged && !sw.Empty() && sw.Commit(&failed) != 0) {
        const char* key = failed.c_str();
        for (const auto& [target, rowKey] : switched)
            if (target == failed) key = rowKey;
        LOG_E("Restore [%s] fail, remove it from ardoboot", key);
        *pblIoFailed = true;
        result = -1;
    }
    return result;
}
}  // namespace

int ARDOBootBackupPatch(const UPDT_RUN_CONTEXT& ctx, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo) {
    if (!rgInfo || cInfo < 0) return -1;
    const std::string dir = ctx.BackupDir();
    if (MakeBackupDir(dir) != 0) {
        LOG_E("fail to create %s.", UPDT_BACKUP_DIR_NAME);
        return -1;
    }
    if (RepairFromVerifiedBackup(dir) != 0) return -1;
    for (int i = 0; i < cInfo; i++) {
        const UPDT_BOOT_PATCH_INFO& row = rgInfo[i];
        if (row.blInPatch != 1) continue;
        const std::string source = ARDOBootPath(row.szFile);
        // An absent file has no backup; the restore removes the row's file.
        if (!row.blRequired && !PathEntryExists(source)) continue;
        // The copy makes a new file: never written through an entry (a link
        // of an earlier run) left at the name.
        const std::string target = dir + "/" + row.szFile;
        if (ALIBCRemoveTree(target.c_str()) != 0) {
            LOG_E("fail to backup images. cp -f %s %s", source.c_str(), dir.c_str());
            return -1;
        }
        // A file that exists and is not fully copied leaves no backup to
        // restore from (a cut copy of "checksum.ardo" would no longer verify).
        // The copy reaches the volume before the install overwrites anything.
        if (ALIBCExecl(kToolCp, ALIBC_PROC_STANDARD, "-f", source.c_str(), dir.c_str(), nullptr) != 0 ||
            UPDTSyncFile(target) != 0) {
            LOG_E("fail to backup images. cp -f %s %s", source.c_str(), dir.c_str());
            return -1;
        }
    }
    if (UPDTSyncDir(dir) != 0) {
        LOG_E("fail to create %s.", UPDT_BACKUP_DIR_NAME);
        return -1;
    }
    return 0;
}

int ARDOBootRestorePatch(const UPDT_RUN_CONTEXT& ctx, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo) {
    if (!rgInfo || cInfo < 0) return -1;
    const std::string dir = ctx.BackupDir();
    // A partition that verifies is the last good set there is unless the
    // backup verifies too: it is never replaced by a set that does not.
    if (ARDOCksumVerifyDir(ARDO_BOOT_MOUNT_POINT) == 0 && ARDOCksumVerifyDir(dir.c_str()) != 0) {
        LOG_E("%s does not verify, the boot partition is kept as it is", dir.c_str());
        return -1;
    }
    int result = -1;
    for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
        bool ioFailed = false;
        result = RestoreOnce(dir, rgInfo, cInfo, &ioFailed);
        if (!ioFailed) break;
        LOG_E("failed to restore the boot partition, retry %d", attempt);
    }
    return result;
}

bool UPDTBootKeepsBackup(const UPDT_RUN_CONTEXT& ctx, bool blMounted) {
    const char* why = nullptr;
    if (!blMounted)
        why = "the boot partition cannot be mounted";
    else if (ARDOCksumVerifyDir(ARDO_BOOT_MOUNT_POINT) != 0)
        why = "the boot partition does not verify against its checksum file";
    if (!why) return false;
    LOG_E("keep %s: %s", ctx.BackupDir().c_str(), why);
    return true;
}

void UPDTRemoveBackupDir(const UPDT_RUN_CONTEXT& ctx, bool blCheck) {
    const std::string dir = ctx.BackupDir();
    if (blCheck && PathEntryExists(dir)) {
        BootMount boot(BootMount::kBoot);
        if (UPDTBootKeepsBackup(ctx, boot.Mounted())) return;
    }
    int ret = ALIBCExec(kToolRm, "-rf", dir.c_str(), nullptr, nullptr);
    if (ret != 0) LOG_E("fail to remove %s [%d]", dir.c_str(), ret);
}

int UPDTBootRollback(const UPDT_RUN_CONTEXT& ctx, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo) {
    BootMount boot(BootMount::kBoot);
    if (!boot.Mounted()) {
        LOG_E("fail to rollback flash (mount)");
        return -1;
    }
    if (ARDOBootRestorePatch(ctx, rgInfo, cInfo) != 0) LOG_E("fail to rollback flash (restore)");
    if (boot.Unmount() != 0) LOG_E("fail to rollback flash (unmount)");
    return 0;
}
