#include "auth/rollback_floor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "auth/fields.h"
#include "auth/root_file.h"
#include "corelib/file_rewrite.h"

namespace {
constexpr size_t kMaxBytes = 32;

std::string Errno(const std::string& what, int err) { return what + ": " + strerror(err); }
}  // namespace

bool AuthReadRollbackFloor(uint64_t* pFloor, std::string* pReason) {
    std::string text;
    switch (AuthReadRootFile(AUTH_FLOOR_DIR, AUTH_FLOOR_FILE, kMaxBytes, &text, pReason)) {
    case AuthRootRead::kAbsent:
        *pFloor = 0;
        return true;
    case AuthRootRead::kFailed:
        return false;
    case AuthRootRead::kRead:
        break;
    }
    std::optional<uint64_t> floor;
    if (!text.empty() && text.back() == '\n') floor = AuthParseDecimal(std::string_view(text).substr(0, text.size() - 1));
    if (!floor) {
        *pReason = std::string(AUTH_FLOOR_FILE) + " is not a counter and LF";
        return false;
    }
    *pFloor = *floor;
    return true;
}

bool AuthRaiseRollbackFloor(uint64_t counter, std::string* pReason) {
    uint64_t floor = 0;
    if (!AuthReadRollbackFloor(&floor, pReason)) return false;
    if (counter <= floor) return true;
    if (mkdir(AUTH_FLOOR_DIR, 0755) != 0 && errno != EEXIST) {
        *pReason = Errno(AUTH_FLOOR_DIR, errno);
        return false;
    }
    // The directory is checked again now that it exists: a directory that
    // is not root's would let another user swap the file.
    std::string unused;
    if (AuthReadRootFile(AUTH_FLOOR_DIR, AUTH_FLOOR_FILE, kMaxBytes, &unused, pReason) == AuthRootRead::kFailed)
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
