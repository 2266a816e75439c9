// What the staging leaves on the volume, under fixed names that the next
// boot's installer looks for, and which entry of the patch each one comes
// from. Shared by the staging, its undo, the check of the volume before a
// run writes on it, and the patch's authentication, which counts a file
// that an earlier run of the same patch moved out as present at its staged
// name.
#pragma once

#include <cstddef>

inline constexpr char UPDT_STAGED_TAR[] = "ArdoUpgrade.tar";
inline constexpr char UPDT_STAGED_TGZ[] = "ArdoUpgrade.tar.gz";
inline constexpr char UPDT_STAGED_PACKAGES[] = "ArdoUpgradePackages";
inline constexpr char UPDT_STAGED_INDEXDB[] = "ArdoUpgradeIndexdb.txz";
inline constexpr char UPDT_STAGED_HDPACK[] = "ArdoUpgradeArdohdpackImg.txz";
inline constexpr char UPDT_STAGED_SAS_TOOL[] = "sas_fw_upgrade_tool";
// The staged archive's checksum file (the volume's "checksum.ardo").
inline constexpr char UPDT_STAGED_CHECKSUM[] = "checksum.ardo";

// The patch's root archive.
inline constexpr char UPDT_PATCH_ARCHIVE[] = "hda1.tgz";

// An entry of the patch that the staging moves, unchanged, onto the volume.
struct UPDT_MOVED_ITEM {
    const char* szPatchName;   // in the patch directory
    const char* szStagedName;  // on the volume
    bool blTree;               // a directory, moved whole
};

inline constexpr UPDT_MOVED_ITEM UPDT_MOVED_ITEMS[] = {
    {UPDT_PATCH_ARCHIVE, UPDT_STAGED_TGZ, false},          // when it is not decompressed
    {"packages", UPDT_STAGED_PACKAGES, true},
    {"indexdb.txz", UPDT_STAGED_INDEXDB, false},
    {"ardohdpack_img.txz", UPDT_STAGED_HDPACK, false},
    {UPDT_STAGED_SAS_TOOL, UPDT_STAGED_SAS_TOOL, true},
};
