#include "updater/precheck/run.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/remove_tree.h"
#include "ha/ha.h"
#include "updater/common/patch_dir.h"
#include "updater/precheck/checks.h"
#include "updater/precheck/report.h"
#include "updater/version/patch_auth.h"
#include "updater/version/version_info.h"

namespace {
constexpr char kUnit[] = "updater_util";

using HardCheck = int (*)(const char*);
constexpr HardCheck kHardChecks[] = {
    UPDTCheckInstalledRelease,        UPDTCheckIscsiVolumeSpace, UPDTCheckLdapOnCluster,
    UPDTCheckClusterConflictPackages, UPDTCheckDisasterRecovery, UPDTCheckVirtualSystems,
    UPDTCheckMediaDeck,
};

int SoftCheckFailed() {
    LOG_E("soft check failed");
    return UPDT_PRECHECK_STATUS;
}

// Whatever stands at the report's name goes, a directory tree another user
// planted there included (never following a link).
void RemoveReport() {
    if (ALIBCRemoveTree(UPDT_REPORT_FILE) != 0) LOG_E("Failed to remove %s, errno=%m", UPDT_REPORT_FILE);
}
}  // namespace

int UPDTPreUpdateCheck(const UPDT_RUN_CONTEXT& ctx) {
    // The passive node of a running cluster is upgraded by its partner.
    if (HAIsRunning() == 1 && HAIsActive() == 0) return 0;

    RemoveReport();
    // Everything below is read from the patch directory (the program's own,
    // "." for a bare name): only one that no other user can change is used.
    std::string patchDir;
    if (int status = UPDTEnterRootOnlyDir(UPDTDirName(ctx.progPath.c_str()), &patchDir)) return status;
    // With a trust store nothing of the patch is read before it is
    // authenticated: not its strings, its "VERSION" or its databases. The
    // report's texts come from the patch, so a refusal blocks with a text of
    // the program's own; the reason goes to the system log.
    UPDT_PATCH_AUTH auth;
    if (int status = UPDTAuthenticatePatch(patchDir, ctx.volume, &auth, false)) {
        UPDTPreCheckReportBlock(UPDT_PRECHECK_NOT_AUTHENTIC);
        return status;
    }
    // The strings file is found beside the program, in the directory checked.
    const std::string progPath = patchDir + "/updater";
    char szStrings[UPDT_STRINGS_PATH_SIZE] = {};
    (void)UPDTPreCheckStringsPath(progPath.c_str(), ctx.lang.c_str(), szStrings, sizeof(szStrings));
    if (!ALIBCFileIsRegFile(szStrings)) {
        LOG_E("Failed to get strings! %s" ALIBC_ERR_FMT, szStrings, ALIBC_ERR_ARGS);
        return UPDT_PRECHECK_STATUS;
    }

    for (HardCheck check : kHardChecks) {
        int status = check(szStrings);
        if (status != 0) return status;
    }

    UPDT_SOFT_SLOTS slots = {};
    if (UPDTCheckPackageLists(szStrings, slots.szPackages, sizeof(slots.szPackages)) < 0) return SoftCheckFailed();

    UPDT_PATCH_INFO patch = {};
    int err = 0;
    if (UPDTGetPatchInfo(patchDir.c_str(), &patch, &err) < 0) {
        LOG_E("Failed to get patch info, errorNum = %d", err);
        return SoftCheckFailed();
    }
    if (CheckPackageSizeFullVolume(patch.packageExtractSizeKB) < 0) {
        char szText[UPDT_TEXT_SIZE];
        UPDTPreCheckTextGet(szStrings, "full_volume_desc", szText, sizeof(szText));
        std::string line = UPDTPreCheckLine(szText, sizeof(slots.szFullVolume) - 1);
        line.copy(slots.szFullVolume, line.size());
    }
    UPDTCheckTabula(szStrings, slots.szQuill, sizeof(slots.szQuill));
    if (UPDTDiskCompatibilityDbUpdate(patchDir.c_str()))
        UPDTCheckDiskCompatibility(szStrings, patch.buildNumber, slots.szDisks, sizeof(slots.szDisks));

    return UPDTPreCheckReportFinal(szStrings, slots);
}
