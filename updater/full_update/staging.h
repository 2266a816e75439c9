// Staging of the update archives on the volume, where the next boot finds
// them, and its undo.
#pragma once

#include "updater/common/run_context.h"

#include "updater/version/version_info.h"

// Names of the staged items on the volume.
inline constexpr char UPDT_STAGED_TAR[] = "ArdoUpgrade.tar";
inline constexpr char UPDT_STAGED_TGZ[] = "ArdoUpgrade.tar.gz";
inline constexpr char UPDT_STAGED_PACKAGES[] = "ArdoUpgradePackages";
inline constexpr char UPDT_STAGED_INDEXDB[] = "ArdoUpgradeIndexdb.txz";
inline constexpr char UPDT_STAGED_HDPACK[] = "ArdoUpgradeArdohdpackImg.txz";
inline constexpr char UPDT_STAGED_SAS_TOOL[] = "sas_fw_upgrade_tool";

// Places the patch's root archive (decompressed or moved) and its companions
// on the volume of the run options, with the checksum line of the staged
// archive. The patch directory of the run options is the source. 0 when
// staged (also without a root archive); -1 after undoing everything.
[[nodiscard]] int UPDTMoveOrExtractPatch(const UPDT_RUN_CONTEXT& ctx, const UPDT_PATCH_INFO* pPatch, int blDecompress);

// Removes every staged item from the volume; the checksum file stays.
int UPDTRemoveStagedFiles(const UPDT_RUN_CONTEXT& ctx);
