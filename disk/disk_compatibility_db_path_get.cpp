// Which compatibility database describes a drive: the one of the hardware
// configuration it sits in.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "corelib/conf_flags.h"
#include "corelib/file_key_value.h"
#include "corelib/log.h"
#include "corelib/str_util.h"
#include "disk/disk_compatibility.h"
#include "disk/disk_info.h"

namespace {
constexpr char kUnit[] = "disk_compatibility_db_path_get";

constexpr char kInfoFile[] = "/etc.defaults/ardoinfo.conf";
constexpr char kModelKey[] = "upnpmodelname";
constexpr int kModelSize = 32;
constexpr int kContainerSize = 128;

// An expansion unit's name without a trailing "-<digits>" (or a trailing
// "-" alone); a name whose last "-" is followed by anything else stays whole.
std::string WithoutUnitNumber(const std::string& name) {
    size_t dash = name.rfind('-');
    if (dash == std::string::npos) return name;
    // "abc-12" and "abc-" both become "abc", "abc-1-2" becomes "abc-1", and "abc-x1" stays whole.
    // With nothing after the dash the loop does not run, which covers the second case.
    for (size_t i = dash + 1; i < name.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(name[i]))) return name;
    return name.substr(0, dash);
}
}  // namespace

// The container name comes from the first that applies: the model with the adapter card's name,
// the expansion unit's name, or the model with "_host".
int ARDODiskCompatibilityDbPathGet(const char* szDisk, char* szPath, int cbPath) {
    if (!szDisk || !szPath || cbPath <= 0) {
        LOG_E("Invalid argument");
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int cardId = ARDOM2AdapterCardModelGet(szDisk);

    char szModel[kModelSize] = {};
    // A result of 0 fails too, since an empty model would give names such as "_host".
    if (ALIBCFileGetKeyValue(kInfoFile, kModelKey, szModel, sizeof(szModel), 0) <= 0) {
        LOG_E("Failed to get value of %s in %s", kModelKey, kInfoFile);
        return -1;
    }
    if (!ALIBCStrCaseLower(szModel, nullptr, 0) || ALIBCStrTrimSpace(szModel, nullptr) < 0) {
        LOG_E("Failed to lower case/trim model name %s", szModel);
        return -1;
    }

    char szContainer[kContainerSize] = {};
    const char* szCard = ARDOM2AdapterCardModelName(cardId);
    // A known card decides before the host is looked up, so a failing host lookup cannot matter
    // for such a drive.
    if (szCard) {
        snprintf(szContainer, sizeof(szContainer), "%s_%s", szModel, szCard);
    } else {
        char szHost[ARDO_DISK_HOST_SIZE] = {};
        if (ARDODiskLocateHostGet(szDisk, szHost, sizeof(szHost)) < 0) {
            LOG_E("Failed to get container name %s", szDisk);
            return -1;
        }
        // An empty host name leads to the "_host" form, and so does a system with the drive
        // ability, even when a host name was found.
        if (szHost[0] && !ALIBCConfSupportArdoDriveAbility())
            snprintf(szContainer, sizeof(szContainer), "%s", WithoutUnitNumber(szHost).c_str());
        else
            snprintf(szContainer, sizeof(szContainer), "%s_host", szModel);
    }
    // The model is already in lower case, but card and host names were added as they came.
    if (!ALIBCStrCaseLower(szContainer, nullptr, 0)) {
        LOG_E("Failed to lower case container name %s", szContainer);
        return -1;
    }
    // Model "abc" without card or host name gives "abc_host_v7.db" in the database directory. The
    // file's existence is not checked here.
    snprintf(szPath, static_cast<size_t>(cbPath), "%s%s_v7.db", ARDO_DISK_COMPAT_DIR, szContainer);
    return 0;
}
