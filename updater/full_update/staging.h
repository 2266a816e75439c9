// Staging of the update archives on the volume, where the next boot finds
// them, and its undo.
#pragma once

#include <string>
#include <vector>

#include "updater/common/run_context.h"
#include "updater/common/staged_names.h"
#include "updater/version/version_info.h"

// Exit status of a volume that another user could change (letter A).
inline constexpr int UPDT_STATUS_UNSAFE_VOLUME = 43;

// Whether nobody but root can change what the next boot reads from the
// volume: the volume is reached as the patch directory is (directories of
// root's, no links, the volume itself closed to group and others), and
// every staged name that exists there (the archives, their checksum file,
// the companions, the backup directory) is a regular file or a directory of
// root's closed to group and others, with everything below it. 0, or
// UPDT_STATUS_UNSAFE_VOLUME after one log line naming the path.
[[nodiscard]] int UPDTCheckStagingVolume(const UPDT_RUN_CONTEXT& ctx);

// Places the patch's root archive (decompressed or moved) and its companions
// on the volume of the run options, with the checksum line of the staged
// archive. The patch directory of the run options is the source. 0 when
// staged (also without a root archive); -1 after undoing everything
// (UPDTRemoveStagedFiles with keep).
[[nodiscard]] int UPDTMoveOrExtractPatch(const UPDT_RUN_CONTEXT& ctx, const UPDT_PATCH_INFO* pPatch, int blDecompress,
                                         const std::vector<std::string>& keep = {});

// Removes every staged item from the volume; the checksum file stays. What
// an earlier run moved out of the patch is the only copy of it: it goes back
// into the patch instead (and stays where it is when it cannot) when the
// patch no longer holds it and it is the patch's own, the root archive by
// the patch's checksum line, a companion when the patch's authentication
// verified it where it is staged (keep: UPDT_PATCH_AUTH::staged).
int UPDTRemoveStagedFiles(const UPDT_RUN_CONTEXT& ctx, const std::vector<std::string>& keep = {});
