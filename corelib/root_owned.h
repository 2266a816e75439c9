// Files and directories that only root can have made or changed. Whatever
// lies in a world-writable place ("/tmp") may have been planted by another
// user: a marker there counts, and a state file there is believed, only when
// root owns it.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "corelib/file_stream.h"
#include "corelib/unique_fd.h"

// Whether st is root's and neither group nor others may write it.
[[nodiscard]] bool IsRootOnly(const struct stat& st);

// Whether szPath is a real directory (not a link) owned by root that group
// and others may not write into: nothing can be planted in it by others.
[[nodiscard]] bool IsRootOnlyDir(const char* szPath);

// Whether szPath is a regular file (not a link) owned by root. Only such a
// marker decides an answer: another user's file, a link, a FIFO or a
// directory under the marker's name counts as no marker.
[[nodiscard]] bool IsRootMarker(const char* szPath);

// Opens szPath for reading when it is a regular file (not a link) owned by
// root that group and others may not write; never blocks on a FIFO. Null
// with errno otherwise (EACCES for a file others own or may change).
[[nodiscard]] UniqueFile OpenRootOnlyFile(const char* szPath);

// A walk down an absolute path from "/", one directory at a time, each
// opened from the one above without following a link and checked on its own
// descriptor, so that nothing can be swapped between the check and the use.
struct ROOT_DIR_WALK {
    UniqueFd fd;       // O_PATH descriptor of the last directory, when the walk got there
    std::string at;    // where the walk stopped: the directory refused or not opened, else the whole path
    std::string why;   // set when the check refused "at"
    int err = 0;       // set when "at" could not be looked at or opened
    bool link = false; // "at" is a symbolic link
};

// Why a directory may not serve (empty when it may); last: it is the one
// the path names.
using RootDirCheck = std::function<std::string(const struct stat& st, const std::string& path, bool last)>;

// Walks szPath ("" and "." components skipped; ".." is walked like any
// name) and checks every directory, "/" included, with check.
[[nodiscard]] ROOT_DIR_WALK WalkRootDirs(const std::string& path, const RootDirCheck& check);
