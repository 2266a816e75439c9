/*
 * Decides from version and build numbers whether a patch may replace a system, and whether two
 * model names match. UPDTCheckUpgradeRule runs its checks in a fixed order and stops at the first
 * refusal, so *pErr holds one cause. It writes the upgrade line to the update log only when all
 * passed.
 */
#include "updater/version/upgrade_rule.h"

#include <cstdio>
#include <cstring>

#include "corelib/log.h"
#include "updater/common/update_log.h"

namespace {
constexpr char kUnit[] = "updater_util";

// A buffer of UPDT_UNIQUE_SIZE holds one character less than its size, so a name cut to fit still
// matches its full form.
constexpr size_t kUniqueCompare = UPDT_UNIQUE_SIZE - 1;

// An upgrade line of the update log: two versions and builds.
constexpr size_t kUpgradeLineSize = 256;

}  // namespace

const char* UPDTOldReleaseMessage(int versionNumber, int buildNumber) {
    // The limits rise, so each test sees only what the earlier ones let through: version 450
    // passes 200 and 402 and stops at 499. The build number counts only above 499.
    if (versionNumber <= 200)
        return "Please upgrade to NAOS 2.1 first.";
    if (versionNumber <= 402)
        return "Please upgrade to NAOS 4.3 first.";
    if (versionNumber <= 499)
        return "Please upgrade to NAOS 5.0 first.";
    if (buildNumber <= 5564)
        return "Please upgrade to NAOS 5.2-5565 first.";
    return "Please upgrade to NAOS 6.0-7321 first.";
}

int UPDTCheckUpgradeRule(const UPDT_SYS_INFO* pSys, const UPDT_PATCH_INFO* pPatch, int blNetworkInstall,
                         int blOnDisk, int* pErr) {
    // The one refusal that leaves *pErr unset.
    if (!pSys || !pPatch || !pErr) {
        LOG_E("bad parameters");
        return -1;
    }
    if (pSys->major <= 1 || pPatch->major <= 1) {
        LOG_E("orgMajorVersion=%d, patch version: %d", pSys->major, pPatch->major);
        *pErr = UPDT_ERR_MAJOR;
        return -1;
    }
    // The limit itself is refused too. Network install skips this check.
    if (!blNetworkInstall && pSys->buildNumber <= UPDT_LAST_TOO_OLD_BUILD) {
        LOG_E("orgNAOSVersion=%d", pSys->versionNumber);
        // A failure to write the message is logged by the writer; the
        // refusal stands either way.
        (void)UPDTSetMessage(UPDT_MESSAGE_KEY_EXTRA, UPDTOldReleaseMessage(pSys->versionNumber, pSys->buildNumber));
        *pErr = UPDT_ERR_TOO_OLD;
        return -1;
    }
    // From build 7321, a patch of build 7321 passes in network install or on disk; otherwise it
    // takes at least 7322.
    const bool allowEqual = blNetworkInstall || blOnDisk;
    const bool newer = allowEqual ? pPatch->buildNumber >= pSys->buildNumber : pPatch->buildNumber > pSys->buildNumber;
    LOG_E("orgBuildNumber = %d, newBuildNumber=%d", pSys->buildNumber, pPatch->buildNumber);
    if (!newer) {
        *pErr = UPDT_ERR_BUILD_ORDER;
        return -1;
    }

    char line[kUpgradeLineSize];
    if (pSys->szProductVersion[0] != '\0') {
        snprintf(line, sizeof(line), "Upgrade from version %s.%d to version %s.%d", pSys->szProductVersion,
                 pSys->buildNumber, pPatch->szProductVersion, pPatch->buildNumber);
    } else {
        // Without a product version the line is built from the numbers, as in "6.0.0.7321".
        snprintf(line, sizeof(line), "Upgrade from version %d.%d.%d.%d to version %s.%d", pSys->major, pSys->minor,
                 pSys->buildPhase, pSys->buildNumber, pPatch->szProductVersion, pPatch->buildNumber);
    }
    UPDTLog(line);
    return 0;
}

bool UPDTIsSameModel(const char* szSysUnique, const char* szPatchUnique) {
    if (!szSysUnique || !szPatchUnique)
        return false;
    if (strncmp(szSysUnique, szPatchUnique, kUniqueCompare) == 0)
        return true;
    LOG_E("Org Unique = [%s], New Unique=[%s]", szSysUnique, szPatchUnique);
    return false;
}
