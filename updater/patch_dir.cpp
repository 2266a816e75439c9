/*
 * Saves the current directory as a descriptor, moves the process into the program's directory, and
 * records that directory in g_updtOpts.szPatchDir. UPDTPatchPath reads this record, so
 * UPDTEnterPatchDir has to come first.
 */
#include "updater/patch_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "corelib/log.h"
#include "updater/updater_options.h"

namespace {
constexpr char kUnit[] = "updater";
}  // namespace

int UPDTSaveCurrentDir(int* pfdSaved) {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        LOG_E("fail to open current directory. errno=%d, %s", err, strerror(err));
        return UPDT_STATUS_NO_CURRENT_DIR;
    }
    if (pfdSaved) {
        // The caller must pass in a negative value or an open descriptor; an earlier descriptor is
        // closed here instead of leaking.
        if (*pfdSaved >= 0) close(*pfdSaved);
        *pfdSaved = fd;
    } else {
        close(fd);
    }
    return 0;
}

int UPDTEnterPatchDir(const char* szProgram) {
    std::string dir(szProgram ? szProgram : "");
    if (dir.size() > UPDT_PATCH_DIR_SIZE - 1) dir.resize(UPDT_PATCH_DIR_SIZE - 1);
    // /volume1/up/updater gives /volume1/up; a bare name without a slash falls back to a directory
    // under the volume path.
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        dir = std::string(g_updtOpts.szVolume) + UPDT_PATCH_DIR_FALLBACK;
    } else {
        // A program in "/" itself keeps the root as its directory.
        dir.resize(slash == 0 ? 1 : slash);
    }
    if (chdir(dir.c_str()) != 0) {
        int err = errno;
        LOG_E("fail to chdir, errno = %d, %s", err, strerror(err));
        return UPDT_STATUS_NO_PATCH_DIR;
    }
    // getcwd gives an absolute path even for a relative program path, so the record stays valid
    // after a later chdir.
    char szCwd[UPDT_PATCH_DIR_SIZE];
    if (getcwd(szCwd, sizeof(szCwd)))
        UPDTCopyText(g_updtOpts.szPatchDir, sizeof(g_updtOpts.szPatchDir), szCwd);
    else
        UPDTCopyText(g_updtOpts.szPatchDir, sizeof(g_updtOpts.szPatchDir), dir.c_str());
    return 0;
}

std::string UPDTPatchPath(const char* szName) { return std::string(g_updtOpts.szPatchDir) + "/" + szName; }
