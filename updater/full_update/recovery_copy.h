// The recover patch for system migration: a copy of the patch's system files
// with their checksum file in "/.ardo/patch" of the installed system's root
// partition, made after the boot media stage, and its check (the -a mode).
#pragma once

#include "updater/common/run_context.h"

// Where the copy lives on a root partition.
inline constexpr char UPDT_RECOVER_PATCH_DIR[] = "/.ardo/patch";
// The copy's checksum file while it is built.
inline constexpr char UPDT_RECOVER_CKSUM_WORK_FILE[] = "/tmp/checksum.ardo.recover";

// Copies the listed system files of the patch (the working directory) to
// "/.ardo/patch" of the root partition mounted at "/tmpRoot", with a
// checksum file made of the patch checksum file's lines that name them.
// The new copy is built beside the previous one (".patch.new"), synced and
// verified, and only then takes its place; a failure leaves the previous
// copy as it was. "/tmpRoot" is unmounted on every path. 0 on success, -1
// on failure.
[[nodiscard]] int UPDTBackupRecoverPatch(const UPDT_RUN_CONTEXT& ctx);

// The -a mode: verifies the copy under the context's recover root
// ("/.ardo/patch" appended, at most 1023 characters). 0, or -1 after
// logging.
int UPDTRunRecoverCheck(const UPDT_RUN_CONTEXT& ctx);
