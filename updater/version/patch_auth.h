// The authentication of a patch on the appliance: when the installed system
// ships a trust store ("/etc.defaults/updater/trust.conf"), a patch
// directory is used only when auth/patch_verify accepts it against that
// store, the rollback floor and the installed model. Without a store nothing
// here changes a run.
#pragma once

#include <cstdint>
#include <string>

#include "corelib/unique_fd.h"

// Exit status of a refused patch (letter A).
inline constexpr int UPDT_STATUS_NOT_AUTHENTIC = 40;

struct UPDT_PATCH_AUTH {
    bool verified = false;  // a trust store exists and the patch passed
    uint64_t counter = 0;   // the manifest's counter, for the floor after success
    UniqueFd program;       // the sealed copy of the captured file, when asked
    std::string reason;     // why the patch was refused
};

// Verifies the patch directory szPatchDir when a trust store exists. 0 when
// there is no store or the patch passed (pAuth filled); otherwise
// UPDT_STATUS_NOT_AUTHENTIC after one system-log line with the reason and,
// when blReport, the user's explanation in the message file. szCapture
// names a patch file to keep as a sealed copy (pAuth->program).
[[nodiscard]] int UPDTAuthenticatePatch(const std::string& patchDir, UPDT_PATCH_AUTH* pAuth, bool blReport = true,
                                        const char* szCapture = nullptr);

// After a completed update of a verified patch: raises the rollback floor to
// its counter. A failure is logged; the update stays completed.
void UPDTRaiseRollbackFloor(const UPDT_PATCH_AUTH& auth);
