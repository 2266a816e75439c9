// updater/boot_media: everything that writes the boot device: the stage
// of a full update (this header), the install and verification of the boot
// partition (install.h), its backup, restore and rollback (backup.h), the
// factory partition and GRUB (factory.h, also the -f mode), and the
// in-process checksum line picker (checksum_grep.h).
//
// The boot media stage of a full update: the new kernel, ramdisk and their
// companions are written to the boot partition with a merged checksum file
// and verified (with retries), then the factory partition and GRUB are
// updated. The stage does not roll back itself after a late failure: it
// tells the flow what is due.
#pragma once

#include "corelib/unique_fd.h"
#include "updater/boot_media/install.h"
#include "updater/common/run_context.h"

// Exit statuses of the stage.
enum {
    UPDT_STAGE_BACKUP_FAILED = 15,
    UPDT_STAGE_INSTALL_FAILED = 16,
    UPDT_STAGE_PREPARE_FAILED = 19,
    UPDT_STAGE_BOOT_MEDIA_FAILED = 21,
};

// The patch's boot-loader script, and the marker that keeps the whole stage
// from running.
inline constexpr char UPDT_BOOTLOADER_SCRIPT[] = "uboot_do_upd.sh";
inline constexpr char UPDT_NO_FLASH_UPDATE_MARK[] = "noflashupdate";

// What the stage hands back to the flow.
struct UPDT_BOOT_STAGE_RESULT {
    int status;        // 0 when the stage succeeded, else the exit status of the update
    char chLetter;     // status letter of the failure, 'A' or 'P' ('P' after success)
    int blLatePath;    // the failure takes the late path: rollback where allowed,
                       // then removal of the backup directory
    // The working boot patch table as the stage filled it, for the restore.
    UPDT_BOOT_PATCH_INFO rgBootPatch[UPDT_BOOT_PATCH_COUNT];
};

// Runs the stage in the context's patch directory (entered again after the
// current directory is saved); savedDir is the flow's saved current
// directory, which the stage replaces by the directory it starts in. The
// group and small-update flags come from the context. Progress goes to the
// progress file with the letters A and P.
void UPDTBootMediaStage(const UPDT_RUN_CONTEXT& ctx, UniqueFd& savedDir, UPDT_BOOT_STAGE_RESULT* pResult);
