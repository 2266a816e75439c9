#include "updater/common/planted_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/file_stream.h"
#include "corelib/unique_fd.h"

namespace {

// Mode of the files made for the key-value writer.
constexpr mode_t kRootFileMode = 0644;
// Directory trees deeper than this are not ours to walk.
constexpr int kMaxDepth = 64;
// Attempts when the entry changes kind while it is being removed.
constexpr int kAttempts = 3;

int RemoveAt(int dirFd, const char* szName, int depth);

// Empties the directory open at fd.
int EmptyDir(int fd, int depth) {
    int listFd = dup(fd);
    if (listFd < 0) return -1;
    UniqueDir dir(fdopendir(listFd));
    if (!dir) {
        close(listFd);
        return -1;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    for (const auto& name : names)
        if (RemoveAt(fd, name.c_str(), depth + 1) != 0) return -1;
    return 0;
}

int RemoveAt(int dirFd, const char* szName, int depth) {
    if (depth > kMaxDepth) {
        errno = ELOOP;
        return -1;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (unlinkat(dirFd, szName, 0) == 0 || errno == ENOENT) return 0;
        if (errno != EISDIR && errno != EPERM) return -1;
        // A directory: opened without following a link put in its place.
        UniqueFd sub(openat(dirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            if (errno == ENOENT) return 0;
            if (errno == ELOOP || errno == ENOTDIR) continue;  // replaced meanwhile
            return -1;
        }
        if (EmptyDir(sub.Get(), depth) != 0) return -1;
        sub.Reset();
        if (unlinkat(dirFd, szName, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
        if (errno != ENOTEMPTY && errno != ENOTDIR) return -1;
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

int UPDTRemoveTree(const char* szPath) {
    if (!szPath || !*szPath) {
        errno = EINVAL;
        return -1;
    }
    return RemoveAt(AT_FDCWD, szPath, 0);
}

bool UPDTRootFileReady(const char* szPath) {
    UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRootFileMode));
    if (fd) return fchmod(fd.Get(), kRootFileMode) == 0;
    if (errno != EEXIST) return false;
    // Not waiting for a writer: a FIFO or a directory is refused (EINVAL).
    struct stat st;
    if (!OpenRegularFile(szPath, &st)) return errno == ELOOP;
    if (st.st_uid != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}
