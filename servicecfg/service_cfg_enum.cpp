/*
 * Lists the services that have a default file, working from the directory's contents.
 * ARDOServiceCfgEnum validates each regular ".cfg" file and either pushes its full path or renames
 * it into the error directory. ARDOServiceEnum runs that over a private list and reduces the paths
 * to names, so asking for names can move files as well. Both need a list the caller has already
 * allocated, and a failed push leaves the earlier entries in it.
 */
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "corelib/file_util.h"
#include "corelib/log.h"
#include "servicecfg/service_cfg.h"

namespace {
constexpr char kUnit[] = "service_cfg_enum";
constexpr char kDefaultDir[] = "/usr/ardo/etc/ardoservice.d";
constexpr char kErrorDir[] = "/usr/ardo/etc/ardoservice.d/error";
constexpr char kSuffix[] = ".cfg";

bool EndsWithCfg(const std::string& name) {
    const size_t n = strlen(kSuffix);
    // The length test comes first because the subtraction would wrap for names shorter than the
    // suffix.
    return name.size() >= n && name.compare(name.size() - n, n, kSuffix) == 0;
}

// Moves an invalid default file aside, so that it is listed no more.
void MoveAside(const std::string& path, const std::string& name) {
    // A failure here does not stop the move: when the directory already exists mkdir fails with
    // EEXIST and the rename can still succeed.
    if (mkdir(kErrorDir, 0755) != 0)
        LOG_E("Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
    std::string target = std::string(kErrorDir) + "/" + name;
    // rename replaces a file of the same name that was set aside earlier.
    if (rename(path.c_str(), target.c_str()) != 0)
        LOG_E("Failed to move file [%s] to [%s] errno=%d/%m", path.c_str(), target.c_str(), errno);
}

}  // namespace

int ARDOServiceCfgEnum(SzList** ppList) {
    if (!ppList || !*ppList) {
        LOG_E("Invaild Argument (%s)=[%d]\n", !ppList ? "((void *)0) != ppList" : "((void *)0) != *ppList", 0);
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueSzList names(ALIBCSzListAlloc(1024));
    if (!names)
        return -1;
    // The enumerator receives the address of the list pointer and may change it, so ownership is
    // given up for the call and taken back before the result is tested; the list is then freed on
    // failure too.
    SzList* raw = names.release();
    int count = ALIBCFileEnumDir(kDefaultDir, nullptr, &raw, ALIBC_ENUM_REG);
    names.reset(raw);
    if (count < 0)
        return -1;
    for (int i = 0; i < names->nItem; ++i) {
        std::string name = ALIBCSzListGet(names.get(), i);
        if (!EndsWithCfg(name))
            continue;
        std::string path = std::string(kDefaultDir) + "/" + name;
        if (ARDOServiceCfgValidate(path.c_str()) == 0) {
            if (ALIBCSzListPush(ppList, path.c_str()) < 0)
                return -1;
        } else {
            MoveAside(path, name);
        }
    }
    return 0;
}

int ARDOServiceEnum(SzList** ppList) {
    if (!ppList || !*ppList) {
        LOG_E("Invaild Argument (%s)=[%d]\n", !ppList ? "((void *)0) != ppList" : "((void *)0) != *ppList", 0);
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueSzList paths(ALIBCSzListAlloc(512));
    if (!paths)
        return -1;
    SzList* raw = paths.release();
    int ret = ARDOServiceCfgEnum(&raw);
    paths.reset(raw);
    if (ret < 0)
        return -1;
    for (int i = 0; i < paths->nItem; ++i) {
        std::string path = ALIBCSzListGet(paths.get(), i);
        // "/usr/ardo/etc/ardoservice.d/ssh.cfg" becomes "ssh.cfg" here and "ssh" once the last
        // four characters are dropped.
        std::string name = path.substr(path.rfind('/') + 1).substr(0, 254);
        name.resize(name.size() >= 4 ? name.size() - 4 : 0);
        if (ALIBCSzListPush(ppList, name.c_str()) < 0)
            return -1;
    }
    return 0;
}
