#include "corelib/mount_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/file_stream.h"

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
// The mount table: device number in field 3, mount point in field 5 (the
// paths compared here have no characters that the table escapes).
struct MountEntry {
    std::string devno;   // "major:minor"
    std::string point;
};

std::vector<MountEntry> MountTable() {
    std::vector<MountEntry> entries;
    UniqueFile table(fopen("/proc/self/mountinfo", "re"));
    if (!table) return entries;
    LineReader reader(table.get());
    for (std::string_view line; reader.Next(&line);) {
        // id, parent, major:minor, root, mount point, ...
        std::vector<std::string_view> fields;
        for (size_t at = 0; fields.size() < 5;) {
            at = line.find_first_not_of(" \t\n", at);
            if (at == std::string_view::npos) break;
            size_t end = line.find_first_of(" \t\n", at);
            fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
            at = end;
        }
        if (fields.size() == 5) entries.push_back({std::string(fields[2]), std::string(fields[4])});
    }
    return entries;
}
}  // namespace

bool ALIBCIsMountPoint(const char* szPath) {
    for (const MountEntry& e : MountTable())
        if (e.point == szPath) return true;
    return false;
}

bool ALIBCDeviceMounted(const char* szDevice) {
    struct stat st;
    if (!szDevice || stat(szDevice, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    const std::string devno = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    for (const MountEntry& e : MountTable())
        if (e.devno == devno) return true;
    return false;
}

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
