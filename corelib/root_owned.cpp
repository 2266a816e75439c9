#include "corelib/root_owned.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "corelib/unique_fd.h"

namespace {
// Modes that let group or others change a file or a directory's entries.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
}  // namespace

bool IsRootOnlyDir(const char* szPath) {
    if (!szPath) return false;
    UniqueFd fd(open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    return fd && fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & kOthersWrite) == 0;
}

bool IsRootMarker(const char* szPath) {
    struct stat st;
    return szPath && lstat(szPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

UniqueFile OpenRootOnlyFile(const char* szPath) {
    if (!szPath) {
        errno = EINVAL;
        return nullptr;
    }
    struct stat st;
    UniqueFile fp = OpenRegularFile(szPath, &st);
    if (fp && (st.st_uid != 0 || (st.st_mode & kOthersWrite) != 0)) {
        errno = EACCES;
        return nullptr;
    }
    return fp;
}
