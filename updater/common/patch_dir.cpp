#include "updater/common/patch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "corelib/log.h"
#include "corelib/root_owned.h"
#include "corelib/unique_fd.h"

namespace {
constexpr char kUnit[] = "updater";

// Why a directory may not serve (empty when it may). The patch directory
// itself must be closed to group and others; a directory above it may be
// open to them only when it is sticky (as "/tmp"), where nobody can move or
// replace an entry of root's.
std::string Untrusted(const struct stat& st, const std::string& path, bool patchDir) {
    if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
    if (st.st_uid != 0) return path + " belongs to uid " + std::to_string(st.st_uid);
    bool groupWrite = (st.st_mode & S_IWGRP) != 0;
    bool otherWrite = (st.st_mode & S_IWOTH) != 0;
    if (patchDir && (groupWrite || otherWrite)) return path + " is writable by group or others";
    // A group of root's may write a directory above: it is root's too.
    if (!patchDir && (otherWrite || (groupWrite && st.st_gid != 0)) && !(st.st_mode & S_ISVTX))
        return path + " is writable by others and not sticky";
    return {};
}

int Refuse(const std::string& dir, const std::string& why) {
    LOG_E("Refused patch directory %s: %s", dir.c_str(), why.c_str());
    return UPDT_STATUS_NO_PATCH_DIR;
}

int ChdirFailed(int err) {
    LOG_E("fail to chdir, errno = %d, %s", err, strerror(err));
    return UPDT_STATUS_NO_PATCH_DIR;
}
}  // namespace

int UPDTSaveCurrentDir(UniqueFd& savedDir) {
    UniqueFd fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        LOG_E("fail to open current directory. errno=%d, %s", err, strerror(err));
        return UPDT_STATUS_NO_CURRENT_DIR;
    }
    savedDir = std::move(fd);
    return 0;
}

int UPDTEnterPatchDir(UPDT_RUN_CONTEXT& ctx, const char* szProgram) {
    std::string dir(szProgram ? szProgram : "");
    if (dir.size() > UPDT_PATCH_DIR_SIZE - 1) dir.resize(UPDT_PATCH_DIR_SIZE - 1);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        dir = ctx.volume + UPDT_PATCH_DIR_FALLBACK;
    } else {
        // A program in "/" itself keeps the root as its directory.
        dir.resize(slash == 0 ? 1 : slash);
    }
    std::string absolute;
    if (int status = UPDTEnterRootOnlyDir(dir, &absolute)) return status;
    // The directory keeps the width of the option buffer it once had.
    if (absolute.size() > UPDT_PATCH_DIR_SIZE - 1) absolute.resize(UPDT_PATCH_DIR_SIZE - 1);
    ctx.patchDir = absolute;
    return 0;
}

ROOT_DIR_WALK UPDTWalkRootOnlyDir(const std::string& dir) { return WalkRootDirs(dir, Untrusted); }

int UPDTReenterPatchDir(const UPDT_RUN_CONTEXT& ctx) { return UPDTEnterRootOnlyDir(ctx.patchDir, nullptr); }

int UPDTEnterRootOnlyDir(const std::string& dir, std::string* pAbsolute) {
    // An empty word names no directory (chdir(2) says the same).
    if (dir.empty()) return ChdirFailed(ENOENT);
    std::string path = dir;
    if (path[0] != '/') {
        // getcwd gives the directory's real path, without links.
        std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
        if (!cwd) return ChdirFailed(errno);
        path = std::string(cwd.get()) + "/" + path;
    }
    // Every directory from "/" down is checked on the descriptor that leads
    // on, and the patch directory is entered by the one checked.
    ROOT_DIR_WALK walk = UPDTWalkRootOnlyDir(path);
    if (!walk.why.empty()) return Refuse(dir, walk.why);
    if (walk.link) return Refuse(dir, walk.at + " is a symbolic link");
    if (!walk.fd) return ChdirFailed(walk.err);
    if (fchdir(walk.fd.Get()) != 0) return ChdirFailed(errno);
    if (pAbsolute) {
        std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
        *pAbsolute = cwd ? cwd.get() : path;
    }
    return 0;
}
