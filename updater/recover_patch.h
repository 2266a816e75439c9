// The recover patch for system migration: a copy of the patch's system files
// with their checksum file in "/.ardo/patch" of the installed system's root
// partition, made after the boot media stage and checked by the -a mode.
#pragma once

// Where the copy lives on a root partition.
inline constexpr char UPDT_RECOVER_PATCH_DIR[] = "/.ardo/patch";
// The copy's checksum file while it is built.
inline constexpr char UPDT_RECOVER_CKSUM_WORK_FILE[] = "/tmp/checksum.ardo.recover";

// Copies the listed system files of the patch (the working directory) to
// "/.ardo/patch" of the root partition mounted at "/tmpRoot", with a
// checksum file made of the patch checksum file's lines that name them.
// The previous copy is replaced. "/tmpRoot" is unmounted on every path.
// 0 on success, -1 on failure (the copy is left as far as it got).
[[nodiscard]] int UPDTBackupRecoverPatch();
