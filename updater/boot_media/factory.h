// The factory partition (the first partition of the boot device): the GRUB
// stage file, its configuration and checksum file in "boot/grub/", and the
// "GRUB_VER" file that records the GRUB version installed. The patch
// directory is the working directory of every function here.
#pragma once

#include "updater/common/run_context.h"

// Files of the patch and of the factory partition.
inline constexpr char UPDT_GRUB_STAGE_FILE[] = "stage2";
inline constexpr char UPDT_GRUB_OLD_MODEL_FILE[] = "grub.oldmodel";
inline constexpr char UPDT_GRUB_VER_FILE[] = "GRUB_VER";
inline constexpr char UPDT_GRUB_VERSION_KEY[] = "GRUB_VERSION";
inline constexpr char UPDT_GRUB_DIR[] = "boot/grub/";
inline constexpr char UPDT_GRUB_CONF_FILE[] = "grub.conf";
// The marker of a group update that asks for the direct refresh.
inline constexpr char UPDT_UPDATE_ARDOBOOT1_MARK[] = ".update_ardoboot1";
// The new checksum file of "boot/grub/" while it is built.
inline constexpr char UPDT_GRUB_CKSUM_WORK_FILE[] = "/tmp/checksum.ardo.boot1";

// Exit status of a factory partition that could not be updated.
inline constexpr int UPDT_FACTORY_FAILED = 21;

// Replaces the GRUB files when the patch brings a newer GRUB version or the
// installed build is older than the model's threshold. 1 when the files were
// replaced, 0 when nothing was needed or the decision could not be made, -1
// on failure. Mounts and unmounts the factory partition itself.
[[nodiscard]] int ARDOFactoryUpdateGrub();

// Checks the mounted factory partition against its checksum files: bit 0
// "boot/grub/", a value above 1 the top directory too. 0 or -1.
[[nodiscard]] int ARDOFactoryVerifyPatch(int bits);

// The GRUB update with verification, up to five attempts. 0 on success,
// otherwise 21 or the negative result of the last attempt. *pblStop is set to
// 1 when a group update must end at once (a failed verification).
[[nodiscard]] int ARDOFactoryUpdate(const UPDT_RUN_CONTEXT& ctx, int* pblStop);

// Group update: copies "rd.gz", "zImage" and "grub.conf" straight to the
// factory partition, up to five attempts. 0 or 21.
[[nodiscard]] int ARDOFactoryRefresh();

// The BIOS step: no BIOS is written on this platform. Always 0.
int ARDOBiosUpdate();
