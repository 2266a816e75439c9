#include "updater/common/patch_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "corelib/log.h"
#include "corelib/unique_fd.h"

namespace {
constexpr char kUnit[] = "updater";

int ChangeDir(const std::string& dir) {
    if (chdir(dir.c_str()) != 0) {
        int err = errno;
        LOG_E("fail to chdir, errno = %d, %s", err, strerror(err));
        return UPDT_STATUS_NO_PATCH_DIR;
    }
    return 0;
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
    if (int status = ChangeDir(dir)) return status;
    // The directory keeps the width of the option buffer it once had.
    char szCwd[UPDT_PATCH_DIR_SIZE];
    if (getcwd(szCwd, sizeof(szCwd)))
        ctx.patchDir = szCwd;
    else
        ctx.patchDir = dir;
    return 0;
}

int UPDTReenterPatchDir(const UPDT_RUN_CONTEXT& ctx) { return ChangeDir(ctx.patchDir); }
