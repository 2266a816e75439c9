/*
 * Judges by owner and write bits whether a file or directory could have been made or changed by
 * anyone but root. The single-object checks share one mode test, while the walk holds one
 * directory descriptor at a time and asks the caller's check about each before opening the next.
 */
#include "corelib/root_owned.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "corelib/unique_fd.h"

namespace {
// Modes that let group or others change a file or a directory's entries.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
}  // namespace

bool IsRootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & kOthersWrite) == 0; }

bool IsRootOnlyDir(const char* szPath) {
    if (!szPath) return false;
    UniqueFd fd(open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // The descriptor is judged, not the name, so a rename after the open changes nothing.
    return fd && fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode) && IsRootOnly(st);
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
    if (fp && !IsRootOnly(st)) {
        errno = EACCES;
        return nullptr;
    }
    return fp;
}

ROOT_DIR_WALK WalkRootDirs(const std::string& path, const RootDirCheck& check) {
    ROOT_DIR_WALK walk;
    walk.at.push_back('/');  // the walk starts at "/"
    UniqueFd cur(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t pos = 0;
    for (;;) {
        struct stat st;
        if (!cur || fstat(cur.Get(), &st) != 0) {
            walk.err = errno;
            return walk;
        }
        // The next component, "" and "." skipped.
        std::string name;
        // For "/usr//./lib" the rounds yield "usr", "lib" and then an empty name, which marks the
        // directory already open as the last.
        while (name.empty() && pos < path.size()) {
            size_t end = path.find('/', pos);
            if (end == std::string::npos) end = path.size();
            name = path.substr(pos, end - pos);
            if (name == ".") name.clear();
            pos = end + 1;
        }
        bool last = name.empty();
        // The check runs before the next open, so nothing below a refused directory is touched.
        if (std::string why = check(st, walk.at, last); !why.empty()) {
            walk.why = std::move(why);
            return walk;
        }
        if (last) break;
        if (walk.at != "/") walk.at += '/';
        walk.at += name;
        UniqueFd next(openat(cur.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // Saved first, because the fstatat below may overwrite errno.
            walk.err = errno;
            struct stat lst;
            walk.link = fstatat(cur.Get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
            return walk;
        }
        cur = std::move(next);
    }
    // Only a completed walk hands over a descriptor; every earlier return leaves fd empty.
    walk.fd = std::move(cur);
    return walk;
}
