#include "auth/root_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "corelib/unique_fd.h"

namespace {
std::string Errno(const std::string& what, int err) { return what + ": " + strerror(err); }
}  // namespace

bool AuthIsRootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

AuthRootRead AuthReadRootFile(const char* szDir, const char* szFile, size_t maxBytes, std::string* pText,
                              std::string* pReason) {
    const std::string dir(szDir);
    // Walk down from "/" without following links, checking each directory.
    UniqueFd dirFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    size_t start = 1;
    for (;;) {
        struct stat st {};
        if (!dirFd || fstat(dirFd.Get(), &st) != 0) {
            *pReason = Errno(walked, errno);
            return AuthRootRead::kFailed;
        }
        if (!AuthIsRootOnly(st)) {
            *pReason = walked + " is not root's or may be written by others";
            return AuthRootRead::kFailed;
        }
        if (start >= dir.size()) break;
        size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        std::string part = dir.substr(start, end - start);
        walked = dir.substr(0, end);
        start = end + 1;
        if (part.empty()) continue;
        UniqueFd next(openat(dirFd.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            int err = errno;
            if (err == ENOENT) return AuthRootRead::kAbsent;
            *pReason = Errno(walked + " (a directory, never a link)", err);
            return AuthRootRead::kFailed;
        }
        dirFd = std::move(next);
    }

    const char* szBase = strrchr(szFile, '/');
    szBase = szBase ? szBase + 1 : szFile;
    UniqueFd fd(openat(dirFd.Get(), szBase, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        int err = errno;
        if (err == ENOENT) return AuthRootRead::kAbsent;
        *pReason = Errno(std::string(szFile) + (err == ELOOP ? " is a link" : ""), err);
        return AuthRootRead::kFailed;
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
    if (!AuthIsRootOnly(st)) {
        *pReason = std::string(szFile) + " is not root's or may be written by others";
        return AuthRootRead::kFailed;
    }
    std::string text;
    std::unique_ptr<char[]> buf(new char[maxBytes + 1]);
    for (;;) {
        ssize_t n = read(fd.Get(), buf.get(), maxBytes + 1 - text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            *pReason = Errno(szFile, errno);
            return AuthRootRead::kFailed;
        }
        if (n == 0) break;
        text.append(buf.get(), static_cast<size_t>(n));
        if (text.size() > maxBytes) {
            *pReason = std::string(szFile) + " is larger than " + std::to_string(maxBytes) + " bytes";
            return AuthRootRead::kFailed;
        }
    }
    *pText = std::move(text);
    return AuthRootRead::kRead;
}
