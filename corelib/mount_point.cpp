#include "corelib/mount_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "corelib/remove_tree.h"

namespace {
// Attempts when the name changes while it is being made.
constexpr int kAttempts = 3;

// The device of the directory that holds szPath.
bool ParentDevice(const std::string& path, dev_t* pDev) {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) != 0) return false;
    *pDev = st.st_dev;
    return true;
}
}  // namespace

UniqueFd ALIBCMountPointMake(const char* szPath) {
    if (!szPath || !*szPath) {
        errno = EINVAL;
        return UniqueFd();
    }
    dev_t parentDev = 0;
    if (!ParentDevice(szPath, &parentDev)) return UniqueFd();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        UniqueFd dir(open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (dir) {
            if (fstat(dir.Get(), &st) != 0) return UniqueFd();
            // Something mounted there is the mounter's to take down.
            if (st.st_dev != parentDev) return dir;
            if (st.st_uid == 0) {
                if ((st.st_gid != 0 && fchown(dir.Get(), 0, 0) != 0) ||
                    ((st.st_mode & 07777) != ALIBC_MOUNT_POINT_MODE && fchmod(dir.Get(), ALIBC_MOUNT_POINT_MODE) != 0))
                    return UniqueFd();
                return dir;
            }
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENXIO) {
            return UniqueFd();
        }
        dir.Reset();
        if (ALIBCRemoveTree(szPath) != 0) return UniqueFd();
        // Made with no access for others from the start; the umask can only
        // take bits away.
        if (mkdir(szPath, ALIBC_MOUNT_POINT_MODE) != 0 && errno != EEXIST) return UniqueFd();
    }
    errno = EAGAIN;
    return UniqueFd();
}
