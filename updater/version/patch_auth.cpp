/*
 * Decides whether a patch directory may be used, by checking it against the trust store, the
 * rollback floor and the installed model. Both public entry points go through Authenticate, and
 * its refusals go through Refuse, so log, message and lock are handled alike. A full update keeps
 * the floor lock in UPDT_PATCH_AUTH from the check until UPDTRaiseRollbackFloor, and the counter
 * found by the check is what the floor is raised to.
 */
#include "updater/version/patch_auth.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "auth/patch_verify.h"
#include "auth/rollback_floor.h"
#include "auth/trust_store.h"
#include "corelib/log.h"
#include "updater/common/patch_dir.h"
#include "updater/common/staged_names.h"
#include "updater/common/update_log.h"
#include "updater/version/version_info.h"

namespace {
constexpr char kUnit[] = "updater";

// Names from a directory listing may hold any byte: logs and the message
// file get printable text without quotes.
std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c < 0x20 || c > 0x7E || c == '"') c = '?';
    return out;
}

// The user's explanation of a refusal in the message file.
std::string NotAuthenticMessage(const std::string& reason) {
    return "The update package could not be authenticated and was not installed (" + reason + ").";
}

int Refuse(UPDT_PATCH_AUTH* pAuth, const std::string& reason, bool blReport) {
    std::string text = Printable(reason);
    pAuth->reason = text;
    // Gives the lock back at once, so another update waiting for it need not wait for this run to
    // end.
    pAuth->floorLock.Reset();
    LOG_E("patch refused: %s", text.c_str());
    if (blReport) (void)UPDTSetMessage(UPDT_MESSAGE_KEY_EXTRA, NotAuthenticMessage(text).c_str());
    return UPDT_STATUS_NOT_AUTHENTIC;
}

// The floor lock for a full update; waits, after one log line, while
// another run holds it.
bool LockFloor(UPDT_PATCH_AUTH* pAuth, std::string* pReason) {
    bool busy = false;
    // The first try does not wait, so that the log line can come before a long wait. A failure for
    // a reason other than a busy lock is not retried, and pReason goes into the refusal.
    pAuth->floorLock = AuthLockFloor(false, &busy, pReason);
    if (!pAuth->floorLock && busy) {
        LOG_E("waiting for the rollback floor lock %s, held by another update", AUTH_FLOOR_LOCK_FILE);
        pAuth->floorLock = AuthLockFloor(true, &busy, pReason);
    }
    return static_cast<bool>(pAuth->floorLock);
}

int Authenticate(const std::string& patchDir, const std::string& volume, UPDT_PATCH_AUTH* pAuth, bool blReport,
                 const char* szCapture, bool blHoldFloor) {
    AUTH_TRUST_STORE trust;
    std::string reason;
    // Only an absent store skips the check, leaving verified false so that no floor is raised
    // later. A store that exists but fails to load refuses the patch.
    switch (AuthLoadTrustStore(&trust, &reason)) {
    case AuthTrustLoad::kAbsent:
        return 0;
    case AuthTrustLoad::kFailed:
        return Refuse(pAuth, "trust store: " + reason, blReport);
    case AuthTrustLoad::kLoaded:
        break;
    }
    AUTH_VERIFY_OPTIONS options;
    options.trust = &trust;
    // The lock must be held before the floor is read; otherwise two updates could both pass
    // against the old floor.
    if (blHoldFloor && !LockFloor(pAuth, &reason)) return Refuse(pAuth, "rollback floor lock: " + reason, blReport);
    AUTH_FLOOR floor;
    if (!AuthReadFloor(&floor, &reason)) return Refuse(pAuth, "rollback floor: " + reason, blReport);
    // A damaged floor is logged but does not refuse the patch by itself; the effective value is
    // still enforced.
    if (!floor.damaged.empty())
        LOG_E("rollback floor: %s; the shipped minimum %llu counts", Printable(floor.damaged).c_str(),
              static_cast<unsigned long long>(floor.minimum));
    options.floor = floor.effective;
    char szUnique[UPDT_UNIQUE_SIZE] = "";
    if (!UPDTGetSysUnique("", szUnique, sizeof szUnique))
        return Refuse(pAuth, "the installed model cannot be read from /etc.defaults/ardoinfo.conf", blReport);
    options.model = szUnique;
    if (szCapture) options.capture = szCapture;

    // Verification works from this descriptor, so it stays with the same directory even if the
    // path is renamed meanwhile.
    UniqueFd dir(open(patchDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Refuse(pAuth, "patch directory " + patchDir + ": " + strerror(errno), blReport);
    // What an earlier run of this patch moved is looked for only on a volume
    // that nobody but root can change.
    ROOT_DIR_WALK staged = volume.empty() ? ROOT_DIR_WALK{} : UPDTWalkRootOnlyDir(volume);
    // Only the raw descriptor is passed on, so staged must live until AuthVerifyPatch returns.
    options.stagedDirFd = staged.fd.Get();
    for (const UPDT_MOVED_ITEM& item : UPDT_MOVED_ITEMS) options.staged.push_back({item.szPatchName, item.szStagedName});
    AUTH_VERIFY_RESULT result = AuthVerifyPatch(dir.Get(), options);
    if (!result.ok) {
        // A missing file may lie on a volume that could not be walked, so the reason then says
        // why. This hangs on the verifier's words " is missing"; other wording loses the hint, not
        // the refusal.
        if (!volume.empty() && !staged.fd && result.reason.find(" is missing") != std::string::npos)
            result.reason += " (the volume " + volume + " is not looked at: " +
                             (staged.why.empty() ? staged.at + ": " + strerror(staged.err) : staged.why) + ")";
        return Refuse(pAuth, result.reason, blReport);
    }
    // Signatures that did not count are named; only the count decided.
    for (const AUTH_SIG_CHECK& check : result.signatures)
        if (check.state != AuthSigState::kValid)
            LOG_E("patch signature of key %s not counted: %s", check.keyId.c_str(), AuthSigStateName(check.state));
    // Set only after all checks passed; UPDTRaiseRollbackFloor relies on it before using the
    // counter.
    pAuth->verified = true;
    pAuth->counter = result.manifest.counter;
    pAuth->delta = result.manifest.delta;
    pAuth->program = std::move(result.captured);
    pAuth->staged = std::move(result.staged);
    for (const std::string& name : pAuth->staged) LOG_E("%s was verified where an earlier run staged it", name.c_str());
    return 0;
}

}  // namespace

int UPDTAuthenticatePatch(const std::string& patchDir, const std::string& volume, UPDT_PATCH_AUTH* pAuth, bool blReport,
                          const char* szCapture) {
    return Authenticate(patchDir, volume, pAuth, blReport, szCapture, false);
}

int UPDTAuthenticateUpdate(const std::string& patchDir, const std::string& volume, UPDT_PATCH_AUTH* pAuth) {
    return Authenticate(patchDir, volume, pAuth, true, nullptr, true);
}

int UPDTRaiseRollbackFloor(UPDT_PATCH_AUTH& auth) {
    if (!auth.verified) return 0;
    std::string reason;
    bool raised = AuthRaiseRollbackFloor(auth.counter, &reason);
    // Released only after the raise, so a waiting update reads the new floor, and released on
    // failure too.
    auth.floorLock.Reset();
    if (raised) return 0;
    LOG_E("Failed to raise the rollback floor to %llu: %s", static_cast<unsigned long long>(auth.counter),
          Printable(reason).c_str());
    UPDTLog("The update has been completed, but the rollback floor could not be raised.");
    return UPDT_STATUS_FLOOR_NOT_RAISED;
}
