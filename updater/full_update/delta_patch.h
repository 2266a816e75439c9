// A delta patch: "hda1.delta" in place of the root archive. It rebuilds
// the new root tar from the installed system's own files (the root
// partition at "/tmpRoot") and the bytes that changed, so admission first
// checks every installed file it refers to, read-only, and the staging then
// writes "ArdoUpgrade.tar" from it, checked against the target's size and
// hash while it is written.
#pragma once

#include <cstdint>

#include <string>

#include "updater/common/run_context.h"
#include "updater/version/patch_auth.h"
#include "updater/version/version_info.h"

// Exit status of a delta patch that does not fit this system (letter A):
// another base version, an installed file it refers to that differs, is
// missing or is not a regular file reached without links, or a delta file
// that cannot be read. The user is told to install the full patch.
inline constexpr int UPDT_STATUS_DELTA_BASE = 45;

// Whether the patch directory holds a delta file.
[[nodiscard]] bool UPDTIsDeltaPatch(const UPDT_RUN_CONTEXT& ctx);

// Admission of a delta patch, before anything is written: the delta file's
// header (and, for an authenticated patch with a version 2 manifest, the
// signed delta lines it must agree with), its base version against the installed system's, room on the
// volume for the tar and the companions of the patch record (16 with the
// capacity message), and every installed file it refers to against its
// size and hash, on the root partition mounted read-only at "/tmpRoot" (and
// unmounted again). 0, or the status after one log line that names the
// first difference and the message for the user.
[[nodiscard]] int UPDTCheckDeltaBase(const UPDT_RUN_CONTEXT& ctx, const UPDT_PATCH_INFO& patch,
                                     const UPDT_PATCH_AUTH& auth);

// Writes the tar the delta rebuilds to target (created or truncated, never
// through a link) with progress C:0 to C:70, from the root partition
// mounted read-only at "/tmpRoot", and checks it against the target's size
// and hash; its cksum numbers go to *pCrc and *pSize. 0, or -1 after one
// log line, with target removed.
[[nodiscard]] int UPDTRebuildDeltaTar(const UPDT_RUN_CONTEXT& ctx, const std::string& target, uint32_t* pCrc,
                                      uint64_t* pSize);
