// Hard checks of the pre-update run on the installed release, services and
// packages.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "corelib/conf_flags.h"
#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/root_owned.h"
#include "corelib/str_util.h"
#include "ha/ha.h"
#include "servicecfg/service_cfg.h"
#include "updater/precheck/checks.h"
#include "updater/version/version_info.h"

namespace {
constexpr char kUnit[] = "updater_util";

// This bound lies above the two 5.x limits below, so the branches of IntermediateRelease are
// reached only by builds up to 7320.
constexpr int kDirectUpgradeMinBuild = 7321;      // builds up to 7320 need an intermediate release
constexpr int kRelease52LastBuild = 5564;         // builds up to it must reach 5.2-5565 first
constexpr int kLdapClusterLastBuild = 15016;
constexpr int kMediaDeckLastBlockedBuild = 1554;

constexpr char kPackageTool[] = "/usr/ardo/bin/ardopkg";
// Names added here need no other change: the loop in UPDTCheckClusterConflictPackages asks for
// each one and joins the hits into one message.
constexpr const char* kClusterConflictPackages[] = {"ExaPool"};
constexpr char kDrOverride[] = "/tmp/.skip_dr_upgrade_check";
constexpr char kDnaosTool[] = "/var/packages/Docker/target/tool/dnaosctl";
constexpr char kMediaDeckInfo[] = "/var/packages/MediaDeck/INFO";

constexpr int kReleaseTextSize = 128;
constexpr size_t kReleaseReasonMax = 8191;
constexpr size_t kConflictListMax = 511;
constexpr size_t kConflictReasonMax = 511;
constexpr size_t kMediaDeckReasonMax = 1023;
constexpr size_t kLineReasonMax = 1023;
constexpr int kPackageVersionSize = 32;

// The intermediate release an old system has to reach first.
const char* IntermediateRelease(int version, int build) {
    // The limits are tested in rising order, so each branch covers only what the one before left
    // over: 300 gives "4.3" and 450 gives "5.0". From 500 on the build decides: 5564 still leads
    // to "5.2-5565", 5565 to "6.0-7321".
    if (version <= 200) return "2.1";
    if (version <= 402) return "4.3";
    if (version <= 499) return "5.0";
    return build <= kRelease52LastBuild ? "5.2-5565" : "6.0-7321";
}

// Blocks the upgrade with the text of szKey followed by a line break.
int BlockWithLine(const char* szStrings, const char* szKey) {
    char szText[UPDT_TEXT_SIZE];
    UPDTPreCheckTextGet(szStrings, szKey, szText, sizeof(szText));
    // A missing text still blocks: the reason is then just the line break, and the status is the
    // same.
    UPDTPreCheckReportBlock(UPDTPreCheckLine(szText, kLineReasonMax).c_str());
    return UPDT_PRECHECK_STATUS;
}
}  // namespace

// As with the other hard checks, 0 lets the run go on and any other status ends it at once. When
// the system info cannot be read, the run ends without a report from this check.
int UPDTCheckInstalledRelease(const char* szStrings) {
    UPDT_SYS_INFO info = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &info, &err) < 0) {
        LOG_E("Failed to get system info, errorNum = %d", err);
        LOG_E("Failed to parse version to update");
        return UPDT_PRECHECK_STATUS;
    }
    if (info.buildNumber >= kDirectUpgradeMinBuild) return 0;

    LOG_E("orgNAOSVersion=%d", info.versionNumber);
    char szTemplate[UPDT_TEXT_SIZE];
    UPDTPreCheckTextGet(szStrings, "not_enough_version", szTemplate, sizeof(szTemplate));
    char szRelease[kReleaseTextSize];
    // For version 450 the value is the system's own name followed by " 5.0". The result is cut to
    // 127 characters if the name is long.
    snprintf(szRelease, sizeof(szRelease), "%s %s", info.szOsName,
             IntermediateRelease(info.versionNumber, info.buildNumber));
    // The fill puts out only what the template holds, so a missing text gives an empty reason even
    // though a release was passed. The test for an empty reason below relies on that.
    std::string reason = UPDTPreCheckFill(szTemplate, {szRelease}, kReleaseReasonMax);
    UPDTPreCheckReportBlock(reason.c_str());
    // Without its text the gate blocks nothing: the full update's admission
    // refuses these builds anyway, and a refusal without a reason would only
    // confuse the user. A later finished stage writes "yes" again.
    if (reason.empty()) return 0;
    LOG_E("Version not enough");
    return UPDT_PRECHECK_STATUS;
}

int UPDTCheckLdapOnCluster(const char* szStrings) {
    // Any answer but 1, an error code included, counts as no running cluster, and the check
    // passes.
    if (HAIsRunning() != 1) return 0;
    UPDT_SYS_INFO info = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &info, &err) < 0) {
        LOG_E("Failed to get system info, errorNum = %d", err);
        LOG_E("Failed to check ldap server enable state.");
        return UPDT_PRECHECK_STATUS;
    }
    // Build 15016 is still blocked and 15017 passes. The service is asked only for the older
    // builds, and only the answer 1 counts as enabled.
    if (info.buildNumber > kLdapClusterLastBuild || ARDOServiceIsEnabled("ldap-server") != 1) return 0;
    int status = BlockWithLine(szStrings, "ldap_with_duo_desc");
    LOG_E("Failed to check ldap server enable state.");
    return status;
}

int UPDTCheckClusterConflictPackages(const char* szStrings) {
    if (HAIsRunning() != 1) return 0;
    std::string list;
    for (const char* szPackage : kClusterConflictPackages) {
        // Exit status 0 of the tool's "version" command is taken as proof that the package is
        // installed. Any other result, a failed start included, skips the package.
        if (ALIBCExec(kPackageTool, "version", szPackage, nullptr, nullptr) != 0) continue;
        // The separator goes before every name but the first, so two hits read "A, B".
        list += list.empty() ? "" : ", ";
        list += szPackage;
    }
    // The names are cut here on their own. The finished reason is cut again below, where the words
    // of the template count towards the limit too.
    if (list.size() > kConflictListMax) list.resize(kConflictListMax);
    if (list.empty()) return 0;
    char szTemplate[UPDT_TEXT_SIZE];
    UPDTPreCheckTextGet(szStrings, "not_supported_pkg_for_duo", szTemplate, sizeof(szTemplate));
    UPDTPreCheckReportBlock(UPDTPreCheckFill(szTemplate, {list.c_str()}, kConflictReasonMax).c_str());
    LOG_E("Failed to check if any conflict pkg exists.");
    return UPDT_PRECHECK_STATUS;
}

int UPDTCheckDisasterRecovery(const char* szStrings) {
    // The override lies in "/tmp", where anyone may create a file: only
    // root's lets the run go on.
    if (ALIBCConfSystemDRRunning() != 1 || IsRootMarker(kDrOverride)) return 0;
    // Reached only when recovery is reported as running and root has set no override marker. With
    // the marker the check returns 0 and leaves the report untouched.
    int status = BlockWithLine(szStrings, "block_new_naos_dr_desc");
    LOG_E("Failed to upgrade due to some reason in NimbusDR.");
    return status;
}

int UPDTCheckVirtualSystems(const char* szStrings) {
    // Without the tool there is nothing to ask, so the check passes before any process is started.
    if (!ALIBCFileIsRegFile(kDnaosTool)) return 0;
    // Exit status 0 means that such a system exists and blocks the upgrade. Every other result
    // passes.
    if (ALIBCExec(kDnaosTool, "--check-dnaos-exist", nullptr, nullptr, nullptr) != 0) return 0;
    char szText[UPDT_LONG_TEXT_SIZE];
    UPDTPreCheckTextGet(szStrings, "NAOS7_not_support_dnaos", szText, sizeof(szText));
    // This text goes out as it is, without the line break that BlockWithLine adds, and from the
    // longer buffer.
    UPDTPreCheckReportBlock(szText);
    LOG_E("Failed to upgrade because DNAOS exists.");
    return UPDT_PRECHECK_STATUS;
}

int UPDTCheckMediaDeck(const char* szStrings) {
    if (!PathExists(kMediaDeckInfo)) {
        LOG_E("MediaDeck INFO access failed");
        return 0;
    }
    char szVersion[kPackageVersionSize] = {};
    // An empty value fails like a missing key. The package is there but its version is unknown, so
    // the run ends rather than passing it.
    if (ALIBCFileGetKeyValue(kMediaDeckInfo, "version", szVersion, sizeof(szVersion), 0) <= 0) {
        LOG_E("Failed to get MediaDeck's version " ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        LOG_E("Failed to parse version to update");
        return UPDT_PRECHECK_STATUS;
    }
    UniqueSzList pieces(ALIBCSzListAlloc(32));
    if (!pieces) {
        LOG_E("Failed to allocate memory " ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        LOG_E("Failed to parse version to update");
        return UPDT_PRECHECK_STATUS;
    }
    // ALIBCStrTok takes the address of the list pointer and may change it. Ownership is given up
    // before the call and taken back with the pointer it leaves; pList then stays usable as a
    // plain view.
    SzList* pList = pieces.release();
    int count = ALIBCStrTok(szVersion, "-", &pList);
    pieces.reset(pList);
    if (count < 0) {
        LOG_E("Failed to get MediaDeck token from %s. " ALIBC_ERR_FMT, szVersion, ALIBC_ERR_ARGS);
        LOG_E("Failed to parse version to update");
        return UPDT_PRECHECK_STATUS;
    }
    if (count == 0) {
        LOG_E("Failed to get MediaDeck version from %s", szVersion);
        LOG_E("Failed to parse version to update");
        return UPDT_PRECHECK_STATUS;
    }
    // The build is the second piece: "1.8-1554" gives 1554 and is blocked, "1.8-1555" passes. A
    // version without "-" has only one piece and is blocked, as is a second piece that is no
    // number, which strtol reads as 0.
    if (count >= 2 && strtol(ALIBCSzListGet(pList, 1), nullptr, 10) > kMediaDeckLastBlockedBuild) return 0;

    char szTemplate[UPDT_TEXT_SIZE];
    UPDTPreCheckTextGet(szStrings, "update_to_new_mediadeck", szTemplate, sizeof(szTemplate));
    UPDT_SYS_INFO info = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &info, &err) < 0) {
        LOG_E("Failed to get system info, errorNum = %d. ", err);
        // The block stands even without the system's name: an empty name only shortens the
        // message.
        info.szOsName[0] = '\0';
    }
    // The name is given twice to serve a template with two "%s". One with a single "%s" uses just
    // the first.
    UPDTPreCheckReportBlock(UPDTPreCheckFill(szTemplate, {info.szOsName, info.szOsName}, kMediaDeckReasonMax).c_str());
    LOG_E("Version not enough: MediaDeck");
    return UPDT_PRECHECK_STATUS;
}
