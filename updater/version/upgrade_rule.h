// The rules that allow or refuse replacing an installed system by a patch,
// and the model match.
#pragma once

#include "updater/version/version_info.h"

// Codes of a refusal, written to the caller's error variable.
enum {
    UPDT_ERR_BUILD_ORDER = 10,   // the patch's build number is not newer
    UPDT_ERR_MODEL = 12,         // the patch is built for another model
    UPDT_ERR_MAJOR = 13,         // a major version is 1 or less
    UPDT_ERR_TOO_OLD = 20,       // an intermediate release is needed first ("extramsg" says which)
};

// Builds up to this one need an intermediate release before a direct upgrade.
inline constexpr int UPDT_LAST_TOO_OLD_BUILD = 7320;

// The "extramsg" text for an installed system that is too old, from its
// version number and build number.
const char* UPDTOldReleaseMessage(int versionNumber, int buildNumber);

// 0 when pPatch may replace pSys, else -1 with the code set. blNetworkInstall:
// the updater runs from the installer (the old-release rule is skipped and
// an equal build is allowed); blOnDisk: pSys is a system found on disk (an
// equal build is allowed). An accepted upgrade appends its line to the
// update log; a too-old system sets "extramsg" in the message file.
[[nodiscard]] int UPDTCheckUpgradeRule(const UPDT_SYS_INFO* pSys, const UPDT_PATCH_INFO* pPatch,
                                       int blNetworkInstall, int blOnDisk, int* pErr);

// Whether the system's and the patch's model identities match: their first
// 128 characters are equal. A mismatch is logged with both; the caller
// refuses with UPDT_ERR_MODEL.
[[nodiscard]] bool UPDTIsSameModel(const char* szSysUnique, const char* szPatchUnique);
