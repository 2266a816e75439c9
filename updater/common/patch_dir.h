// The directories of a full update: the directory the run started in, kept
// open to return to at the end, and the patch directory, the working
// directory of every stage.
#pragma once

#include <string>

#include "corelib/root_owned.h"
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

// Enters dir when it is a directory that only root can change: a real
// directory (no link on the way) owned by root that group and others may not
// write, below directories of root's that others may not write unless they
// are sticky. It is entered by the descriptor that was checked, so that it
// cannot be swapped between the check and its use. A relative dir counts
// from the current directory. pAbsolute (may be null) gets the absolute
// current directory afterwards. 0, or UPDT_STATUS_NO_PATCH_DIR after one log
// line (the directory and why).
[[nodiscard]] int UPDTEnterRootOnlyDir(const std::string& dir, std::string* pAbsolute);

// The walk of UPDTEnterRootOnlyDir down the absolute path dir, without
// entering it: the O_PATH descriptor of dir when every directory passed,
// otherwise where and why the walk stopped (a refusal in why, a link, or an
// error). The volume of a run with a trust store is held to the same rule.
[[nodiscard]] ROOT_DIR_WALK UPDTWalkRootOnlyDir(const std::string& dir);

// Enters the directory of the program szProgram (its path cut at the last
// "/", at most 255 characters; a bare name means the volume path followed by
// "/upd@te") under the rule of UPDTEnterRootOnlyDir and sets the context's
// patch directory to the absolute current directory. 0, or
// UPDT_STATUS_NO_PATCH_DIR after logging.
[[nodiscard]] int UPDTEnterPatchDir(UPDT_RUN_CONTEXT& ctx, const char* szProgram);

// Enters the context's patch directory again (a stage that left it, or the
// -f and -b modes), under the same rule. 0, or UPDT_STATUS_NO_PATCH_DIR after logging.
[[nodiscard]] int UPDTReenterPatchDir(const UPDT_RUN_CONTEXT& ctx);
