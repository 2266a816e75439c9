/*
 * Keeps the counter below which a patch is refused. AuthReadFloor takes the larger of a required
 * minimum and a stored counter; AuthRaiseRollbackFloor writes only the stored one, and not over a
 * readable counter that is as high or higher. Both go through ReadStored, which separates a file
 * that merely does not count from one that must stop the caller. Raising reads, compares and
 * writes without taking a lock itself, so calls that may overlap need the descriptor from
 * AuthLockFloor held around them.
 */
#include "auth/rollback_floor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "auth/fields.h"
#include "auth/root_file.h"
#include "corelib/file_rewrite.h"
#include "corelib/root_owned.h"

namespace {
std::string Errno(const std::string& what, int err) { return what + ": " + strerror(err); }

// What a stored floor read gave.
enum class Stored {
    kCounter,   // *pFloor holds it
    kNone,      // absent, unreadable or malformed: it does not count (*pReason says why, empty when absent)
    kRefused,   // present but not to be trusted
};

Stored ReadStored(uint64_t* pFloor, std::string* pReason) {
    std::string text;
    switch (AuthReadRootFile(AUTH_FLOOR_DIR, AUTH_FLOOR_FILE, AUTH_FLOOR_MAX_BYTES, &text, pReason)) {
    case AuthRootRead::kAbsent:
        // An empty reason marks plain absence. AuthReadFloor passes the text on as damaged, so a
        // missing file must not leave one.
        pReason->clear();
        return Stored::kNone;
    case AuthRootRead::kUnreadable:
        return Stored::kNone;
    case AuthRootRead::kFailed:
        return Stored::kRefused;
    case AuthRootRead::kRead:
        break;
    }
    std::optional<uint64_t> floor = AuthParseFloor(text);
    if (!floor) {
        *pReason = std::string(AUTH_FLOOR_FILE) + " is not a counter and LF";
        return Stored::kNone;
    }
    *pFloor = *floor;
    return Stored::kCounter;
}
}  // namespace

std::optional<uint64_t> AuthParseFloor(std::string_view text) {
    // "42" with a LF after it gives 42, while "42" alone or an empty text gives nothing, so a file
    // cut before its line end is not taken for a smaller number.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return AuthParseDecimal(text.substr(0, text.size() - 1));
}

// The minimum must be present and well formed, while an absent or malformed stored floor only
// falls back to it. *pFloor is written only on success.
bool AuthReadFloor(AUTH_FLOOR* pFloor, std::string* pReason) {
    std::string text;
    switch (AuthReadRootFile(AUTH_FLOOR_MINIMUM_DIR, AUTH_FLOOR_MINIMUM_FILE, AUTH_FLOOR_MAX_BYTES, &text, pReason)) {
    case AuthRootRead::kAbsent:
        *pReason = std::string(AUTH_FLOOR_MINIMUM_FILE) + " is missing beside the trust store";
        return false;
    case AuthRootRead::kFailed:
    case AuthRootRead::kUnreadable:
        return false;
    case AuthRootRead::kRead:
        break;
    }
    std::optional<uint64_t> minimum = AuthParseFloor(text);
    if (!minimum) {
        *pReason = std::string(AUTH_FLOOR_MINIMUM_FILE) + " is not a counter and LF";
        return false;
    }
    AUTH_FLOOR floor;
    floor.minimum = floor.effective = *minimum;
    uint64_t stored = 0;
    std::string why;
    switch (ReadStored(&stored, &why)) {
    case Stored::kRefused:
        *pReason = why;
        return false;
    case Stored::kNone:
        floor.damaged = why;
        break;
    case Stored::kCounter:
        // With a minimum of 10, a stored 7 gives 10 and a stored 12 gives 12.
        floor.effective = std::max(floor.minimum, stored);
        break;
    }
    *pFloor = std::move(floor);
    return true;
}

bool AuthRaiseRollbackFloor(uint64_t counter, std::string* pReason) {
    uint64_t floor = 0;
    std::string why;
    switch (ReadStored(&floor, &why)) {
    case Stored::kRefused:
        *pReason = why;
        return false;
    case Stored::kCounter:
        // Already high enough, so nothing is written: at a stored 12, counter 12 returns here and
        // 13 goes on to the rewrite.
        if (counter <= floor) return true;
        break;
    case Stored::kNone:
        break;
    }
    if (mkdir(AUTH_FLOOR_DIR, 0755) != 0 && errno != EEXIST) {
        *pReason = Errno(AUTH_FLOOR_DIR, errno);
        return false;
    }
    // The directory is checked again now that it exists: a directory that
    // is not root's would let another user swap the file.
    std::string unused;
    // Only a refusal stops here; an absent or unreadable file is about to be replaced.
    if (AuthReadRootFile(AUTH_FLOOR_DIR, AUTH_FLOOR_FILE, AUTH_FLOOR_MAX_BYTES, &unused, pReason) == AuthRootRead::kFailed)
        return false;
    // Through a temporary file beside it, synced, renamed over it, and the
    // directory synced: a cut leaves the old floor or the new one.
    FileRewrite rewrite;
    std::string text = std::to_string(counter) + "\n";
    if (rewrite.Begin(AUTH_FLOOR_FILE, nullptr, 0644) != 0 || fputs(text.c_str(), rewrite.Stream()) == EOF ||
        rewrite.Commit() != 0) {
        *pReason = Errno(AUTH_FLOOR_FILE, errno);
        return false;
    }
    return true;
}

// The lock belongs to the returned open file and ends when that is closed, so the caller must keep
// the result for as long as it needs the lock. The file itself stays in place: removing it could
// let two runs lock different files under the same name.
UniqueFd AuthLockFloor(bool blWait, bool* pBusy, std::string* pReason) {
    *pBusy = false;
    ROOT_DIR_WALK walk = WalkRootDirs(AUTH_FLOOR_LOCK_DIR, [](const struct stat& st, const std::string& path, bool) {
        return IsRootOnly(st) ? std::string() : path + " is not root's or may be written by others";
    });
    if (!walk.why.empty() || !walk.fd) {
        *pReason = !walk.why.empty() ? walk.why : Errno(walk.at, walk.err);
        return UniqueFd();
    }
    const char* szBase = strrchr(AUTH_FLOOR_LOCK_FILE, '/') + 1;
    UniqueFd fd(openat(walk.fd.Get(), szBase, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
        *pReason = Errno(AUTH_FLOOR_LOCK_FILE, errno);
        return UniqueFd();
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !IsRootOnly(st)) {
        *pReason = std::string(AUTH_FLOOR_LOCK_FILE) + " is not a regular file of root's closed to others";
        return UniqueFd();
    }
    int r;
    while ((r = flock(fd.Get(), blWait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0) return fd;
    // Saved before the strings are built, which could change errno. EWOULDBLOCK arises only when
    // blWait is false.
    int err = errno;
    *pBusy = err == EWOULDBLOCK;
    *pReason = *pBusy ? std::string(AUTH_FLOOR_LOCK_FILE) + " is held by another run" : Errno(AUTH_FLOOR_LOCK_FILE, err);
    return UniqueFd();
}
