// The directories of a full update: the directory the run started in, kept
// open to return to at the end, and the patch directory, the working
// directory of every stage.
#pragma once

#include "corelib/unique_fd.h"
#include "updater/common/run_context.h"

// Statuses of the two steps, letter A.
inline constexpr int UPDT_STATUS_NO_CURRENT_DIR = 1;
inline constexpr int UPDT_STATUS_NO_PATCH_DIR = 3;

// The patch directory of a program started as a bare name: the volume path
// followed by this.
inline constexpr char UPDT_PATCH_DIR_FALLBACK[] = "/upd@te";

// Opens the current directory and lets savedDir own it (closing the one it
// held). 0, or UPDT_STATUS_NO_CURRENT_DIR after logging the reason;
// savedDir is then left as it was.
[[nodiscard]] int UPDTSaveCurrentDir(UniqueFd& savedDir);

// Enters the directory of the program szProgram (its path cut at the last
// "/", at most 255 characters; a bare name means the volume path followed by
// "/upd@te") and sets the context's patch directory to the absolute current
// directory. 0, or UPDT_STATUS_NO_PATCH_DIR after logging.
[[nodiscard]] int UPDTEnterPatchDir(UPDT_RUN_CONTEXT& ctx, const char* szProgram);

// Enters the context's patch directory again (a stage that left it, or the
// -f and -b modes). 0, or UPDT_STATUS_NO_PATCH_DIR after logging.
[[nodiscard]] int UPDTReenterPatchDir(const UPDT_RUN_CONTEXT& ctx);
