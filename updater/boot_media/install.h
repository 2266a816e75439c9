// The boot images of a patch and their install on the boot partition.
//
// The boot patch table lists the files a patch may bring for the boot
// partition. A boot media stage copies it into a working table, fills it
// with ARDOBootInitPatch and hands it to the install, the backup and the
// restore. File names are relative to the patch directory, which is the
// working directory while the stage runs; the boot partition is mounted at
// "/tmp/bootmnt" (boot/boot_lock.h).
#pragma once

#include "updater/common/run_context.h"

#include <cstdint>

// One row of the boot patch table.
struct UPDT_BOOT_PATCH_INFO {
    const char* szKey;    // checksum-line pattern, and the name used by backup and restore
    const char* szFile;   // name in the patch directory and on the boot partition
    uint64_t cbSize;      // bytes the file occupies on disk (blocks * 512)
    int32_t blInPatch;    // the patch directory holds the file
    int32_t blRequired;   // the patch must hold the file
};

inline constexpr int UPDT_BOOT_PATCH_COUNT = 8;

// The table. Only row 3 has a key that differs from its file: the file is
// "vender", its checksum line and backup name say "vendor".
inline constexpr UPDT_BOOT_PATCH_INFO UPDT_BOOT_PATCH_TABLE[UPDT_BOOT_PATCH_COUNT] = {
    {"zImage", "zImage", 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 1},
    {"vendor", "vender", 0, 0, 0},
    {"grub_cksum.ardo", "grub_cksum.ardo", 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0},
    {"updater", "updater", 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0},
    {"checksum.ardo", "checksum.ardo", 0, 0, 0},
};

// The checksum file of a protected directory, and the working file in
// which the install builds the boot partition's new one.
inline constexpr char UPDT_CHECKSUM_FILE[] = "checksum.ardo";
inline constexpr char UPDT_CHECKSUM_WORK_FILE[] = "/tmp/checksum.ardo.tmp";

// Fills the size and in-patch fields of every row: from the patch's file
// when the patch holds it, else from the boot partition's file of that name
// (size 0 when there is none). -1 when a required file is missing from the
// patch or a status cannot be read, else 0.
[[nodiscard]] int ARDOBootInitPatch(UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo);

// Installs the rows the patch holds into the mounted boot partition:
// "updater" and "VERSION" are removed from it, "hda1.tgz" is removed unless
// the system boots from eMMC, everything else is copied. Unless
// blNoChecksum is set, the partition's "checksum.ardo" is rebuilt from the
// lines of the patch's checksum file that match the installed rows' keys
// (in table order); with it set the old checksum file stays. Then file
// systems are flushed with a system-state dump around the flush. 0; -1 on a
// failed step; the reader's error code when the installed system's or the
// patch's version record cannot be read.
//
// The live files change only at the end, in one switch of files staged and
// synced beside them (updater/boot_media/file_switch.h); until then a
// failed step leaves the partition as it was. Staged names a dead run left
// are removed first, and a partition without room for the new files
// beside the old ones is refused (-1) before anything is written.
[[nodiscard]] int ARDOBootInstallPatch(const UPDT_RUN_CONTEXT& ctx, const UPDT_BOOT_PATCH_INFO* rgInfo, int cInfo, int blNoChecksum);

// Removes szFile from the boot partition, mounting it around the removal.
// 0 when removed or absent; -1 when the partition cannot be mounted; a
// positive wait status when the removal failed.
[[nodiscard]] int ARDOBootRemoveFile(const char* szFile);

// Checks szDir against its "checksum.ardo", the trailer optional. 0 or -1.
[[nodiscard]] int ARDOBootVerifyPatch(const char* szDir);
