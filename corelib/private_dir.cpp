#include "corelib/private_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "corelib/remove_tree.h"
#include "corelib/root_owned.h"

namespace {
// A directory on the way may serve when no other user can replace or move
// an entry of root's in it: root's, and writable by others (or by a group
// that is not root's) only when sticky.
std::string Unsafe(const struct stat& st, const std::string& path, bool) {
    if (st.st_uid != 0) return path + " is not root's";
    bool othersWrite = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
    if (othersWrite && !(st.st_mode & S_ISVTX)) return path + " is writable by others and not sticky";
    return {};
}
}  // namespace

int PrivateDir::Create(const std::string& parent, const std::string& prefix) {
    Remove();
    ROOT_DIR_WALK walk = WalkRootDirs(parent, Unsafe);
    if (!walk.why.empty() || walk.link) {
        errno = EPERM;
        return -1;
    }
    if (!walk.fd) {
        errno = walk.err;
        return -1;
    }
    std::string templ = parent + "/" + prefix + "XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    // mkdtemp makes the directory itself (mode 0700, never an existing one).
    if (!mkdtemp(name.data())) return -1;
    path_ = name.data();
    return 0;
}

void PrivateDir::Remove() {
    if (path_.empty()) return;
    int saved = errno;
    (void)ALIBCRemoveTree(path_.c_str());
    errno = saved;
    path_.clear();
}
