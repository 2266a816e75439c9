/*
 * Answers whether a path names a regular file or a directory; stat follows symbolic links, so a
 * link is judged by its target.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "corelib/file_util.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_check_dir";
}  // namespace

int ALIBCFileIsRegFile(const char* szPath) {
    struct stat st;
    return szPath && stat(szPath, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int ALIBCFileCheckDir(const char* szPath) {
    if (!szPath || szPath[0] != '/' || strlen(szPath) <= 1) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    struct stat st;
    if (stat(szPath, &st) < 0) {
        // A path that does not exist is a plain no and records no error.
        if (errno != ENOENT) ALIBC_ERR(ALIBC_ERR_STAT);
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 1 : 0;
}
