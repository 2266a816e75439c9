// Soft checks of the pre-update run on installed packages and on the
// maker's drives.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/str_util.h"
#include "disk/disk_compatibility.h"
#include "disk/disk_info.h"
#include "updater/precheck/checks.h"

namespace {
constexpr char kUnit[] = "updater_util";

// The id builds the path below "/var/packages", while the display name is what the user sees; they
// may differ, as in "ChronoSave" and "Chrono Save".
struct Package {
    const char* id;
    const char* displayName;
};
constexpr Package kIncompatible[] = {{"GlimmerCase", "GlimmerCase"}, {"yHaze", "yHaze"}};
constexpr Package kNeverSupported[] = {
    {"Dialtone", "Dialtone"},        {"FlowSplitter", "FlowSplitter"},   {"ChronoSave", "Chrono Save"},
    {"SkyLocker", "Sky Locker"},     {"ThreatShield", "Threat Shield"},
};

constexpr char kTabulaInfo[] = "/var/packages/Tabula/INFO";
constexpr char kSyncDeckInfo[] = "/var/packages/SyncDeck/INFO";
constexpr int kPackageVersionSize = 32;
constexpr size_t kItemMax = 1023;
// Each item has 46 characters of markup, so the five never supported packages take 230 plus 54 for
// their names, 284 in all. A much longer table needs a larger buffer, or Joined returns nothing.
constexpr int kJoinedListSize = 2048;
constexpr int kDriveBuildNano = 0;

void CopyCut(char* szDst, int cbDst, const std::string& text) {
    // Cuts to one character less than the buffer and always ends the text, which the final report
    // needs to join the slots.
    snprintf(szDst, static_cast<size_t>(cbDst), "%s", text.c_str());
}

// Pushes one list item for every enabled package of the table.
template <size_t N>
void CollectEnabled(const Package (&table)[N], SzList** ppList) {
    for (const Package& pkg : table) {
        std::string enabled = std::string("/var/packages/") + pkg.id + "/enabled";
        // Only the "enabled" file counts: a package that is installed but switched off is not
        // listed.
        if (!ALIBCFileIsRegFile(enabled.c_str())) continue;
        std::string item = UPDTPreCheckListItem(pkg.displayName);
        if (item.size() > kItemMax) item.resize(kItemMax);
        // A failed push loses just this item; the rest of the table is still checked.
        if (ALIBCSzListPush(ppList, item.c_str()) < 0) LOG_E("Failed to append %s to list", item.c_str());
    }
}

// The list's items joined without a separator; empty when they do not fit.
std::string Joined(const SzList* pList, const char* szWhich) {
    char szJoined[kJoinedListSize] = {};
    // On failure the caller still sees items in the list, so it prints the heading with no names
    // below it.
    if (ALIBCSzListDump2Str(pList, "", szJoined, sizeof(szJoined)) < 0) {
        LOG_E("Failed to dump %s list to string", szWhich);
        return "";
    }
    return szJoined;
}
}  // namespace

// Findings go into the slot and still return 0. Only a failed allocation returns -1, which ends
// the run without a final report.
int UPDTCheckPackageLists(const char* szStrings, char* szSlot, int cbSlot) {
    szSlot[0] = '\0';
    UniqueSzList incompatible(ALIBCSzListAlloc(512));
    UniqueSzList neverSupported(ALIBCSzListAlloc(512));
    if (!incompatible || !neverSupported) {
        LOG_E("Failed to allocate list");
        return -1;
    }
    // Pushing may change the list pointers, so the owners let go of them first and take them back
    // after both tables are done. From then on the plain pointers are only views.
    SzList* pIncompatible = incompatible.release();
    SzList* pNever = neverSupported.release();
    CollectEnabled(kIncompatible, &pIncompatible);
    CollectEnabled(kNeverSupported, &pNever);
    incompatible.reset(pIncompatible);
    neverSupported.reset(pNever);
    if (pIncompatible->nItem == 0 && pNever->nItem == 0) return 0;

    char szIncompatibleHead[UPDT_TEXT_SIZE];
    char szNeverHead[UPDT_TEXT_SIZE];
    UPDTPreCheckTextGet(szStrings, "incompatible_desc", szIncompatibleHead, sizeof(szIncompatibleHead));
    UPDTPreCheckTextGet(szStrings, "never_support_desc", szNeverHead, sizeof(szNeverHead));
    std::string incompatibleItems = Joined(pIncompatible, "incompatible");
    std::string neverItems = Joined(pNever, "never_support");
    std::string text;
    // Each group brings its heading only when it has items, with the incompatible packages ahead
    // of the never supported ones.
    if (pIncompatible->nItem > 0) text += szIncompatibleHead + incompatibleItems + "<br>";
    if (pNever->nItem > 0) text += szNeverHead + neverItems + "<br>";
    CopyCut(szSlot, cbSlot, text);
    return 0;
}

// Returns nothing because no failure here may stop the run: an unreadable or unsplittable version
// is logged and leaves the slot empty.
void UPDTCheckTabula(const char* szStrings, char* szSlot, int cbSlot) {
    szSlot[0] = '\0';
    if (!PathExists(kTabulaInfo)) return;
    char szVersion[kPackageVersionSize] = {};
    if (ALIBCFileGetKeyValue(kTabulaInfo, "version", szVersion, sizeof(szVersion), 0) <= 0) {
        LOG_E("Failed to get Quill version " ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return;
    }
    UniqueSzList pieces(ALIBCSzListAlloc(32));
    if (!pieces) {
        LOG_E("Failed to allocate memory " ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return;
    }
    SzList* pList = pieces.release();
    int count = ALIBCStrTok(szVersion, ".", &pList);
    pieces.reset(pList);
    if (count < 0) {
        LOG_E("Failed to get Quill token from %s. " ALIBC_ERR_FMT, szVersion, ALIBC_ERR_ARGS);
        return;
    }
    if (count == 0) {
        LOG_E("Failed to get Quill version from %s", szVersion);
        return;
    }
    // Only the first piece matters: "2.3.1" gives 2 and warns, "3.0" gives 3 and does not. A piece
    // that is no number reads as 0 and gives no warning either.
    long major = strtol(ALIBCSzListGet(pList, 0), nullptr, 10);
    if (major != 1 && major != 2) return;
    // The presence of the second package's INFO file only selects the wording; it does not decide
    // whether to warn.
    const char* szKey = ALIBCFileIsRegFile(kSyncDeckInfo) ? "update_to_quill3_and_replace_cloud" : "update_to_quill3";
    char szText[UPDT_TEXT_SIZE];
    UPDTPreCheckTextGet(szStrings, szKey, szText, sizeof(szText));
    CopyCut(szSlot, cbSlot, UPDTPreCheckLine(szText, static_cast<size_t>(cbSlot - 1)));
}

void UPDTCheckDiskCompatibility(const char* szStrings, int patchBuildNumber, char* szSlot, int cbSlot) {
    szSlot[0] = '\0';
    SzList* pDrives = nullptr;
    int count = ARDODriveBundleDiskEnum(&pDrives, 3);
    // Takes the list over before the count is tested, so that every return below frees it.
    UniqueSzList drives(pDrives);
    if (count < 0) LOG_E("Fail to enum Ardentis drive");
    // A failed enumeration is logged, then treated like a system without such drives: no warning.
    if (count <= 0) return;
    bool warn = false;
    for (int i = 0; i < pDrives->nItem && !warn; ++i) {
        int code = ARDODiskCompatibilityGet(ALIBCSzListGet(pDrives, i), patchBuildNumber, kDriveBuildNano, 1);
        // Any code other than full support warns, error codes included. One such drive is enough,
        // so the loop ends there.
        warn = code != ARDO_DISK_COMPAT_SUPPORT;
    }
    if (!warn) return;
    char szText[UPDT_LONG_TEXT_SIZE];
    UPDTPreCheckTextGet(szStrings, "fwupgrade_upgrade_naos_warning", szText, sizeof(szText));
    CopyCut(szSlot, cbSlot, UPDTPreCheckLine(szText, static_cast<size_t>(cbSlot - 1)));
}
