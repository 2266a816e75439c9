#include "auth/rollback_floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/fields.h"
#include "auth/root_file.h"
#include "corelib/fd_io.h"
#include "corelib/temp_file.h"
#include "corelib/unique_fd.h"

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
    TempFile temp;
    if (temp.Create(std::string(AUTH_FLOOR_FILE) + ".XXXXXX") != 0) {
        *pReason = Errno(std::string(AUTH_FLOOR_FILE) + " (temporary file)", errno);
        return false;
    }
    std::string text = std::to_string(counter) + "\n";
    if (WriteAll(temp.Fd(), text) != 0 || fchmod(temp.Fd(), 0644) != 0 || fchown(temp.Fd(), 0, 0) != 0 ||
        fsync(temp.Fd()) != 0) {
        *pReason = Errno(temp.Path(), errno);
        return false;
    }
    if (rename(temp.Path().c_str(), AUTH_FLOOR_FILE) != 0) {
        *pReason = Errno(AUTH_FLOOR_FILE, errno);
        return false;
    }
    temp.Commit();
    UniqueFd dir(open(AUTH_FLOOR_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || fsync(dir.Get()) != 0) {
        *pReason = Errno(AUTH_FLOOR_DIR, errno);
        return false;
    }
    return true;
}
