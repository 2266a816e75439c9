// The authentication of a patch on the appliance: when the installed system
// ships a trust store ("/etc.defaults/updater/trust.conf"), a patch
// directory is used only when auth/patch_verify accepts it against that
// store, the rollback floor and the installed model. Without a store nothing
// here changes a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/manifest.h"
#include "corelib/unique_fd.h"

// Exit status of a refused patch (letter A).
inline constexpr int UPDT_STATUS_NOT_AUTHENTIC = 40;
// Exit status of a completed update of a verified patch whose rollback
// floor could not be raised (letter UPDT_FLOOR_LETTER).
inline constexpr int UPDT_STATUS_FLOOR_NOT_RAISED = 44;
inline constexpr char UPDT_FLOOR_LETTER = 'F';

struct UPDT_PATCH_AUTH {
    bool verified = false;  // a trust store exists and the patch passed
    uint64_t counter = 0;   // the manifest's counter, for the floor after success
    UniqueFd program;       // the sealed copy of the captured file, when asked
    UniqueFd floorLock;     // a full update's hold of the floor lock
    std::string reason;     // why the patch was refused
    // Entries of the patch (UPDT_MOVED_ITEMS) that an earlier run moved to
    // the volume and that were verified there, not in the patch.
    std::vector<std::string> staged;
    // A delta patch's signed base and target (a version 2 manifest).
    std::optional<AUTH_MANIFEST_DELTA> delta;
};

// Verifies the patch directory patchDir when a trust store exists. 0 when
// there is no store or the patch passed (pAuth filled); otherwise
// UPDT_STATUS_NOT_AUTHENTIC after one system-log line with the reason and,
// when blReport, the user's explanation in the message file. szCapture
// names a patch file to keep as a sealed copy (pAuth->program).
// A listed file that the staging moves (UPDT_MOVED_ITEMS) and that is no
// longer in the patch counts when it is found at its staged name on volume,
// reached as the patch directory is (directories of root's, no links), a
// file of root's closed to group and others with the listed size and hash
// (volume "": nowhere).
[[nodiscard]] int UPDTAuthenticatePatch(const std::string& patchDir, const std::string& volume, UPDT_PATCH_AUTH* pAuth,
                                        bool blReport = true, const char* szCapture = nullptr);

// The full update's authentication: as UPDTAuthenticatePatch, and with a
// trust store the floor lock is taken before the floor is read and kept in
// pAuth->floorLock until UPDTRaiseRollbackFloor or the end of the run, so
// that two updates never use the floor at once: a second one waits (one
// log line says so), then finds the floor the first one left.
[[nodiscard]] int UPDTAuthenticateUpdate(const std::string& patchDir, const std::string& volume, UPDT_PATCH_AUTH* pAuth);

// After a completed update of a verified patch: raises the rollback floor to
// its counter and gives the floor lock back. 0, or after one system-log
// line and one update-log line UPDT_STATUS_FLOOR_NOT_RAISED (the update
// stays completed). 0 at once for a patch that was not verified.
[[nodiscard]] int UPDTRaiseRollbackFloor(UPDT_PATCH_AUTH& auth);
