#include "corelib/remove_tree.h"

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

// Directory trees deeper than this are not ours to walk.
constexpr int kMaxDepth = 64;
// Attempts when the entry changes kind while it is being removed.
constexpr int kAttempts = 3;

int RemoveAt(int dirFd, const char* szName, int depth, dev_t dev);

// Empties the directory open at fd (on the device dev).
int EmptyDir(int fd, int depth, dev_t dev) {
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
        if (RemoveAt(fd, name.c_str(), depth + 1, dev) != 0) return -1;
    return 0;
}

int RemoveAt(int dirFd, const char* szName, int depth, dev_t dev) {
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
        // Another file system mounted below is not this tree's to empty.
        struct stat st;
        if (fstat(sub.Get(), &st) != 0) return -1;
        if (st.st_dev != dev) {
            errno = EXDEV;
            return -1;
        }
        if (EmptyDir(sub.Get(), depth, st.st_dev) != 0) return -1;
        sub.Reset();
        if (unlinkat(dirFd, szName, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
        if (errno != ENOTEMPTY && errno != ENOTDIR) return -1;
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

int ALIBCRemoveTree(const char* szPath) {
    if (!szPath || !*szPath) {
        errno = EINVAL;
        return -1;
    }
    // The tree must lie on the file system of the directory that holds it.
    std::string path(szPath);
    size_t slash = path.find_last_not_of('/') == std::string::npos ? 0 : path.rfind('/', path.find_last_not_of('/'));
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    return RemoveAt(AT_FDCWD, szPath, 0, st.st_dev);
}

