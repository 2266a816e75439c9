// File helpers: directory checks and listings, line reads, touching files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "corelib/file_stream.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/unique_fd.h"

namespace {
// The log unit of each operation, as its log lines and error records name it.
constexpr char kUnitFileCheckDir[] = "file_check_dir";
constexpr char kUnitFileEnumDir[] = "file_enum_dir";
constexpr char kUnitFileReadLines[] = "file_read_lines";
constexpr char kUnitFileTouch[] = "file_touch";
constexpr mode_t kMarkerMode = 0644;
}  // namespace

int ALIBCFileIsRegFile(const char* szPath) {
    struct stat st;
    return szPath && stat(szPath, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int ALIBCFileCheckDir(const char* szPath) {
    if (!szPath || szPath[0] != '/' || strlen(szPath) <= 1) {
        ALIBC_ERR_IN(kUnitFileCheckDir, ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    struct stat st;
    if (stat(szPath, &st) < 0) {
        if (errno != ENOENT) ALIBC_ERR_IN(kUnitFileCheckDir, ALIBC_ERR_STAT);
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int ALIBCFileEnumDir(const char* szDir, const char* szPattern, SzList** ppList, int flags) {
    if (!szDir || !ppList || !*ppList || flags < 0) {
        ALIBC_ERR_IN(kUnitFileEnumDir, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueDir dir(opendir(szDir));
    if (!dir) {
        ALIBC_ERR_IN(kUnitFileEnumDir, ALIBC_ERR_OPEN);
        return -1;
    }
    bool wantDirs = (flags & ALIBC_ENUM_DIR) != 0;
    bool wantFiles = (flags & ALIBC_ENUM_REG) != 0;
    if (!wantDirs && !wantFiles) wantDirs = wantFiles = true;

    while (struct dirent* ent = readdir(dir.get())) {
        const char* szName = ent->d_name;
        if (strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0) continue;
        if (szPattern && !strstr(szName, szPattern)) continue;
        struct stat st;
        if (fstatat(dirfd(dir.get()), szName, &st, 0) < 0) continue;
        bool keep = (wantDirs && S_ISDIR(st.st_mode)) || (wantFiles && S_ISREG(st.st_mode));
        if (keep && ALIBCSzListPush(ppList, szName) < 0) return -1;
    }
    return (*ppList)->nItem;
}

namespace {
// Lines longer than this less one arrive in pieces.
constexpr int kLineBuffer = 1024;
}  // namespace

int ALIBCFileReadLines(const char* szFile, SzList** ppList) {
    if (!szFile || !ppList || !*ppList) {
        ALIBC_ERR_IN(kUnitFileReadLines, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp = OpenForReading(szFile, ALIBC_ERR_OPEN, kUnitFileReadLines);
    if (!fp) return -1;
    char szLine[kLineBuffer];
    while (fgets(szLine, sizeof szLine, fp.get())) {
        if (ALIBCSzListPush(ppList, szLine) < 0) return -1;
    }
    if (ferror(fp.get())) {
        ALIBC_ERR_IN(kUnitFileReadLines, ALIBC_ERR_READ);
        return -1;
    }
    return 0;
}

int ALIBCFileTouch(const char* szPath) {
    if (!szPath) {
        LOG_E_IN(kUnitFileTouch, "Bad parameters");
        ALIBC_ERR_IN(kUnitFileTouch, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (ALIBCFileIsRegFile(szPath)) return 0;
    // Markers mostly live in the world-writable "/tmp": a link planted under
    // the marker's name must not make us create a file elsewhere, and a FIFO
    // or anything else standing there is not a marker we made. The mode is
    // fixed whatever the umask.
    UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kMarkerMode));
    if (!fd) {
        LOG_E_IN(kUnitFileTouch, "file exist: %s, errno=%m", szPath);
        return -1;
    }
    if (fchmod(fd.Get(), kMarkerMode) != 0) LOG_E_IN(kUnitFileTouch, "fchmod failed, %m");
    return 0;
}
