/*
 * Pushes the names found in one directory onto the caller's list, filtered by substring and by
 * type, without descending into subdirectories.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "corelib/file_stream.h"
#include "corelib/file_util.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_enum_dir";

}  // namespace

int ALIBCFileEnumDir(const char* szDir, const char* szPattern, SzList** ppList, int flags) {
    if (!szDir || !ppList || !*ppList || flags < 0) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueDir dir(opendir(szDir));
    if (!dir) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    bool wantDirs = (flags & ALIBC_ENUM_DIR) != 0;
    bool wantFiles = (flags & ALIBC_ENUM_REG) != 0;
    // With neither type bit set, both types are listed.
    if (!wantDirs && !wantFiles) wantDirs = wantFiles = true;

    while (struct dirent* ent = readdir(dir.get())) {
        const char* szName = ent->d_name;
        if (strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0) continue;
        // A plain substring test, not a glob: "log" keeps "syslog.1".
        if (szPattern && !strstr(szName, szPattern)) continue;
        struct stat st;
        // Flags 0 follows symbolic links, so a link counts as its target; an entry that cannot be
        // examined, such as a dangling link, is skipped.
        if (fstatat(dirfd(dir.get()), szName, &st, 0) < 0) continue;
        bool keep = (wantDirs && S_ISDIR(st.st_mode)) || (wantFiles && S_ISREG(st.st_mode));
        if (keep && ALIBCSzListPush(ppList, szName) < 0) return -1;
    }
    return (*ppList)->nItem;
}
