/*
 * Walks down to the directory first, then opens the file relative to the descriptor that walk
 * returned, so a path swapped meanwhile cannot lead elsewhere. Type, owner and mode come from
 * fstat on the open descriptor, which is also the one read from, so what was checked is what is
 * read. *pText is assigned only on kRead, and kAbsent comes without a reason.
 */
#include "auth/root_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "corelib/root_owned.h"
#include "corelib/unique_fd.h"

namespace {
std::string Errno(const std::string& what, int err) { return what + ": " + strerror(err); }
}  // namespace

AuthRootRead AuthReadRootFile(const char* szDir, const char* szFile, size_t maxBytes, std::string* pText,
                              std::string* pReason) {
    ROOT_DIR_WALK walk = WalkRootDirs(szDir, [](const struct stat& st, const std::string& path, bool) {
        return IsRootOnly(st) ? std::string() : path + " is not root's or may be written by others";
    });
    if (!walk.why.empty()) {
        *pReason = walk.why;
        return AuthRootRead::kFailed;
    }
    if (!walk.fd) {
        if (walk.err == ENOENT) return AuthRootRead::kAbsent;
        *pReason = Errno(walk.at == "/" ? walk.at : walk.at + " (a directory, never a link)", walk.err);
        return AuthRootRead::kFailed;
    }
    const char* szBase = strrchr(szFile, '/');
    szBase = szBase ? szBase + 1 : szFile;
    // O_NOFOLLOW makes a link as the last component fail with ELOOP. O_NONBLOCK keeps the open of
    // a FIFO from waiting for a writer, so the file type check below gets to refuse it.
    UniqueFd fd(openat(walk.fd.Get(), szBase, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        int err = errno;
        if (err == ENOENT) return AuthRootRead::kAbsent;
        *pReason = Errno(std::string(szFile) + (err == ELOOP ? " is a link" : ""), err);
        return err == ELOOP ? AuthRootRead::kFailed : AuthRootRead::kUnreadable;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        *pReason = Errno(szFile, errno);
        return AuthRootRead::kFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        *pReason = std::string(szFile) + " is not a regular file";
        return AuthRootRead::kFailed;
    }
    if (!IsRootOnly(st)) {
        *pReason = std::string(szFile) + " is not root's or may be written by others";
        return AuthRootRead::kFailed;
    }
    std::string text;
    std::unique_ptr<char[]> buf(new char[maxBytes + 1]);
    for (;;) {
        // Asks for one byte beyond the bound, so an oversized file shows itself: with maxBytes 32,
        // a 33-byte file is refused, while a 32-byte one still has room for the read that returns
        // 0.
        ssize_t n = read(fd.Get(), buf.get(), maxBytes + 1 - text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            *pReason = Errno(szFile, errno);
            return AuthRootRead::kUnreadable;
        }
        if (n == 0) break;
        text.append(buf.get(), static_cast<size_t>(n));
        if (text.size() > maxBytes) {
            *pReason = std::string(szFile) + " is larger than " + std::to_string(maxBytes) + " bytes";
            return AuthRootRead::kUnreadable;
        }
    }
    *pText = std::move(text);
    return AuthRootRead::kRead;
}
