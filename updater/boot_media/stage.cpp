/*
 * Runs the boot media part of an update in three phases: prepare, install with verification, and
 * the factory partition. Stage::Run chains them; a phase that returns false has already recorded
 * its status through Fail, and the later ones are skipped. They share the result record, whose
 * table Prepare fills and Install uses, and the boot_ mount, which Prepare opens and Install
 * closes before the factory partition is mounted. A group update makes no backup, so it neither
 * restores nor repeats a failed verification.
 */
#include "updater/boot_media/stage.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_lock.h"
#include "boot/boot_mount.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/tool_paths.h"
#include "updater/boot_media/backup.h"
#include "updater/boot_media/factory.h"
#include "updater/common/exec.h"
#include "updater/common/update_log.h"
#include "updater/common/patch_dir.h"

namespace {
constexpr char kUnit[] = "updater";

constexpr const char* kOldToolArchives[] = {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"};
constexpr int kInstallAttempts = 5;

// Runs the patch's boot-loader script through the shell, in the patch
// directory. Its wait status, or -1 when the shell could not be run at all.
int RunBootloaderScript(bool group) {
    // With group set the command is the shell, the script and "-g"; the arguments go as a vector,
    // so no quoting is needed.
    std::vector<std::string> argv = {kToolSh, UPDT_BOOTLOADER_SCRIPT};
    if (group) argv.emplace_back("-g");
    return UPDTSpawnWait(argv);
}

// Serves a single run. It keeps a reference to the context and the caller's result pointer, so
// both must outlive it.
class Stage {
public:
    Stage(const UPDT_RUN_CONTEXT& ctx, UPDT_BOOT_STAGE_RESULT* pResult)
        : ctx_(ctx), r_(pResult), group_(ctx.group), small_(ctx.smallUpdate ? 1 : 0) {
        *r_ = {};
        // The record has just been zeroed, so nothing from an earlier use survives; 'A' stays
        // until Prepare moves on to 'P'.
        r_->chLetter = 'A';
    }

    void Run(UniqueFd& savedDir) {
        if (Prepare(savedDir) && Install()) UpdateFactory();
    }

private:
    // Returns false so that a phase can record its failure and leave in one statement. latePath is
    // set once the verification attempts are used up, and for factory failures that do not ask for
    // a stop.
    bool Fail(int status, char letter, bool latePath = false) {
        r_->status = status;
        r_->chLetter = letter;
        r_->blLatePath = latePath ? 1 : 0;
        return false;
    }

    // Up to the mounted boot partition with its working table filled.
    bool Prepare(UniqueFd& savedDir) {
        LOG_E("==== Start flash update ====");
        LOG_E("This is X86 platform");
        // Only a negative result, a partition that cannot be mounted, ends the stage; an archive
        // that could not be deleted gives a positive status and is tolerated.
        for (const char* name : kOldToolArchives)
            if (ARDOBootRemoveFile(name) < 0) return Fail(UPDT_STAGE_BOOT_MEDIA_FAILED, 'A');

        // Works on a copy, since ARDOBootInitPatch writes sizes and in-patch flags into the rows
        // and the shared table is constant.
        memcpy(r_->rgBootPatch, UPDT_BOOT_PATCH_TABLE, sizeof(r_->rgBootPatch));
        LOG_E("The ArdoBoot partitions exist.");
        // The directory is saved before the next call goes to the patch directory, where the
        // relative names used from here on are looked up.
        if (int status = UPDTSaveCurrentDir(savedDir)) return Fail(status, 'A');
        if (int status = UPDTReenterPatchDir(ctx_)) return Fail(status, 'A');
        UPDTSetProgress('A', 10);
        UPDTSetProgress('P', 0);
        r_->chLetter = 'P';

        if (PathExists(UPDT_BOOTLOADER_SCRIPT)) {
            // The script's own exit status is its business.
            if (RunBootloaderScript(group_) < 0) {
                std::string cmd = std::string(kToolSh) + " " + UPDT_BOOTLOADER_SCRIPT + (group_ ? " -g" : "");
                LOG_E("%s(%d):Execute %s Error", "ARDORedBootUpdCheckAndApply", __LINE__, cmd.c_str());
                LOG_E("fail to check if the uboot update is needed");
                return Fail(UPDT_STAGE_PREPARE_FAILED, 'P');
            }
        } else {
            LOG_E("%s(%d): Skip bootloader update, no %s exists", "ARDORedBootUpdCheckAndApply", __LINE__,
                  UPDT_BOOTLOADER_SCRIPT);
        }

        // Kept in a member because the mount must outlast this method: Install works on it and
        // releases it.
        boot_.emplace(BootMount::kBoot);
        if (!boot_->Mounted()) {
            LOG_E("fail to unlock boot partition");
            return Fail(UPDT_STAGE_BOOT_MEDIA_FAILED, 'P');
        }
        UPDTSetProgress('P', 10);
        // Needs the mounted partition: rows the patch does not hold take their size from the file
        // there.
        if (ARDOBootInitPatch(r_->rgBootPatch, UPDT_BOOT_PATCH_COUNT) != 0) {
            LOG_E("fail to initialize patch info");
            boot_.reset();
            return Fail(UPDT_STAGE_PREPARE_FAILED, 'P');
        }
        UPDTSetProgress('P', 30);
        // Must come before Install, which overwrites these images and restores from this backup
        // when a step fails.
        if (!group_ && ARDOBootBackupPatch(ctx_, r_->rgBootPatch, UPDT_BOOT_PATCH_COUNT) != 0) {
            LOG_E("failed to backup images");
            boot_.reset();
            return Fail(UPDT_STAGE_BACKUP_FAILED, 'P');
        }
        return true;
    }

    // Install and verification, with the boot partition mounted on entry;
    // it is unmounted on every way out.
    bool Install() {
        UPDTSetProgress('P', 40);
        // Only a failed verification leads to another round, at most five (attempt 0 to 4); a
        // failed install returns at once.
        for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
            // small_ is passed as blNoChecksum, so a small update leaves the partition's old
            // checksum file in place.
            if (ARDOBootInstallPatch(ctx_, r_->rgBootPatch, UPDT_BOOT_PATCH_COUNT, small_) != 0) {
                LOG_E("failed to install images");
                if (!group_) {
                    (void)ARDOBootRestorePatch(ctx_, r_->rgBootPatch, UPDT_BOOT_PATCH_COUNT);
                    (void)UPDTBootKeepsBackup(ctx_, true);
                }
                boot_.reset();
                return Fail(UPDT_STAGE_INSTALL_FAILED, 'P');
            }
            UPDTSetProgress('P', 60);
            // The checksum file was not rebuilt for a small update, so there is no new one to
            // verify the images against.
            if (small_) return Installed();

            // Read the images back from the device, not from the cache of
            // this mount.
            if (!boot_->Remount()) {
                LOG_E("fail to unlock boot partition");
                return Fail(UPDT_STAGE_BOOT_MEDIA_FAILED, 'P');
            }
            if (ARDOBootVerifyPatch(ARDO_BOOT_MOUNT_POINT) == 0) return Installed();
            LOG_E("failed to verify images, retry %d", attempt);
            if (group_) {
                boot_.reset();
                return Fail(UPDT_STAGE_BOOT_MEDIA_FAILED, 'P');
            }
        }
        boot_.reset();
        return Fail(UPDT_STAGE_BOOT_MEDIA_FAILED, 'P', true);
    }

    bool Installed() {
        UPDTSetProgress('P', 70);
        // Only logged: the images are installed by now, and the factory step still runs.
        if (boot_->Unmount() != 0) LOG_E("fail to lock boot partition");
        boot_.reset();
        return true;
    }

    void UpdateFactory() {
        UPDTSetProgress('P', 80);
        int blStop = 0;
        int status = ARDOFactoryUpdate(ctx_, &blStop);
        // A stop passes on the status as it came, 21, and leaves blLatePath at 0; the failures
        // below use the stage's own code and set it.
        if (blStop) {
            Fail(status, 'P');
            return;
        }
        if (status != 0) {
            LOG_E("fail to upgrade factory partition");
            Fail(UPDT_STAGE_BOOT_MEDIA_FAILED, 'P', true);
            return;
        }
        // The marker is looked up in the patch directory, and the refresh runs after the GRUB
        // update has succeeded or found nothing to do.
        if (group_ && PathExists(UPDT_UPDATE_ARDOBOOT1_MARK) && ARDOFactoryRefresh() != 0) {
            Fail(UPDT_STAGE_BOOT_MEDIA_FAILED, 'P', true);
            return;
        }
        (void)ARDOBiosUpdate();
        UPDTSetProgress('P', 100);
        LOG_E("==== Finish flash update ====");
        r_->status = 0;
        r_->chLetter = 'P';
    }

    const UPDT_RUN_CONTEXT& ctx_;
    UPDT_BOOT_STAGE_RESULT* r_;
    std::optional<BootMount> boot_;   // the boot partition, from Prepare to the end of Install
    const bool group_;
    // An int because it goes straight into the blNoChecksum parameter.
    const int small_;
};
}  // namespace

void UPDTBootMediaStage(const UPDT_RUN_CONTEXT& ctx, UniqueFd& savedDir, UPDT_BOOT_STAGE_RESULT* pResult) {
    // Without a result record there is nowhere to report to, so nothing is run and savedDir stays
    // as it was.
    if (!pResult) return;
    Stage(ctx, pResult).Run(savedDir);
}
