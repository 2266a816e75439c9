// Backup and restore of the boot files an install replaces, and the
// rollback of the boot partition after a failed update.
//
// The backup directory "ardob@ckup" lies on the update's volume (normally
// "/volume1/ardob@ckup") and holds flat copies of the boot partition's
// files. All functions work on the rows of a prepared boot patch table
// (ARDOBootInitPatch) whose in-patch flag is 1. A row's file is addressed
// by its file name on the boot partition and in the backup directory, so
// that "vender" (key "vendor") is kept and put back like every other file;
// log lines name the row by its key.
#pragma once

#include "updater/boot_media/install.h"

// Copies the mounted boot partition's files of the in-patch rows into the
// backup directory, which is created as needed. A row whose file is absent
// has no backup, except that a required row's failure ends it. The copies
// and the directory are synced before it returns. 0 or -1.
//
// A partition that does not match its checksum file while the backup
// directory does (a run was cut in its install) first gets the whole
// backup back, and the backup is only replaced once the partition
// verifies; -1 when that repair fails. A verified backup is never replaced
// by a set that does not verify.
[[nodiscard]] int ARDOBootBackupPatch(const UPDT_RUN_CONTEXT& ctx, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo);

// Puts every in-patch row back onto the mounted boot partition: copied
// from the backup directory, or removed where there is no backup. Every
// row is handled; 0, or -1 when any row failed (a file to be removed that
// is not there counts as a failure). Like the install, the copies are
// staged and synced first and the live files change in one switch; when a
// copy fails, nothing is switched. A pass whose copies or switch failed is
// made again, up to three passes in all. A partition that verifies against
// its checksum file is not replaced by a backup that does not (-1).
[[nodiscard]] int ARDOBootRestorePatch(const UPDT_RUN_CONTEXT& ctx, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo);

// Whether the backup directory must be kept: the boot partition (mounted
// when blMounted) could not be mounted or does not verify against its
// checksum file. Then it logs one line saying that the backup is kept and
// why; the next run repairs the partition from it.
bool UPDTBootKeepsBackup(const UPDT_RUN_CONTEXT& ctx, bool blMounted);

// Removes the backup directory with "/bin/rm -rf", unless blCheck is set
// and the boot partition, mounted for the check, does not verify
// (UPDTBootKeepsBackup). A small update that succeeded keeps the old
// checksum file on purpose: its partition is not checked.
void UPDTRemoveBackupDir(const UPDT_RUN_CONTEXT& ctx, bool blCheck = true);

// The rollback of a failed update: mount the boot partition, restore it,
// unmount it (the flow then removes the staged update archives).
// -1 when the partition could not be mounted (then nothing at all was done,
// and the backup directory must be kept), else 0 (a failed restore is only
// logged).
int UPDTBootRollback(const UPDT_RUN_CONTEXT& ctx, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo);
