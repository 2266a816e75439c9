#include "updater/full_update/patch_files.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "corelib/file_stream.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "updater_util";

// Regular files of a patch that are not system files of the recovery copy.
// The manifest and the signature file vouch for the whole patch, not for
// the copy, and can have no line in "checksum.ardo" (the manifest lists it,
// the signatures come after it): taken along, their missing lines would
// fail the copy.
constexpr const char* kExcluded[] = {
    "hda1.tgz",         "indexdb.txz", "ardohdpack_img.txz",    "checksum.ardo", "Ardentis.sig",
    "updater_manutil",  "createvolume", "SkipCheckPackingMatch", "RedBoot.msys",  "configupdate",
    "patch.manifest",   "patch.sig",   "hda1.delta",
};

bool Listed(const dirent& e) {
    if (e.d_type == DT_REG) {
        for (const char* name : kExcluded)
            if (strcmp(e.d_name, name) == 0) return false;
        return true;
    }
    return e.d_type == DT_DIR && strcmp(e.d_name, UPDT_SAS_TOOL_DIR) == 0;
}
}  // namespace

int UPDTListPatchFiles(const char* szDir, char (*rgszPathInfo)[UPDT_PATCH_FILE_NAME_SIZE], size_t cbPathInfo,
                       int* pcFiles) {
    if (!szDir || !rgszPathInfo || cbPathInfo == 0 || !pcFiles) {
        LOG_E("parameter cannot be NULL");
        return UPDT_LIST_BAD_PARAMETER;
    }
    *pcFiles = 0;
    UniqueDir dir(opendir(szDir));
    if (!dir) {
        LOG_E("failed to open %s directory", szDir);
        return UPDT_LIST_OPEN_FAILED;
    }
    while (const dirent* e = readdir(dir.get())) {
        if (!Listed(*e)) continue;
        // The whole entry must fit, also in a table whose size is not a
        // multiple of the entry size.
        if (cbPathInfo < (static_cast<size_t>(*pcFiles) + 1) * UPDT_PATCH_FILE_NAME_SIZE) {
            LOG_E("not enough space for rgszPathInfo[][]");
            return UPDT_LIST_NO_SPACE;
        }
        snprintf(rgszPathInfo[*pcFiles], UPDT_PATCH_FILE_NAME_SIZE, "%s", e->d_name);
        ++*pcFiles;
    }
    return 0;
}
