/*
 * Looks up and shapes the localized texts of the pre-update run and records its outcome in a
 * key-value report file. A check fetches a text by key, fills or frames it, and passes it either
 * to the blocking report or to a soft slot. The final report joins the slots. Both kinds of report
 * write through one helper, which first makes sure that the file is root's. Nothing is kept in
 * memory between calls, so the last "can_continue" written to the file is the one that counts.
 */
#include "updater/precheck/report.h"

#include <cstdio>
#include <cstring>

#include "corelib/error_log_set.h"
#include "corelib/file_key_value.h"
#include "corelib/log.h"
#include "updater/common/planted_path.h"

namespace {
constexpr char kUnit[] = "updater_util";

constexpr char kLeadingNoteKey[] = "must_read_description_short";
constexpr size_t kReasonMaxChars = 8191;

void SetReportKey(const char* szKey, const char* szValue) {
    // The report lies in "/tmp" and tells the user whether to go on: it is
    // written only as a file of root's, never into another user's file.
    if (!UPDTRootFileReady(UPDT_REPORT_FILE)) ALIBC_ERR(ALIBC_ERR_OPEN);
    else if (ALIBCFileSetKeyValue(UPDT_REPORT_FILE, szKey, szValue, nullptr) >= 0) return;
    // A refused file and a failed write both end here. The refusal sets its own error code first,
    // so that the log has a cause to print.
    LOG_E("Failed to set key value " ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
}

std::string Cut(std::string text, size_t maxChars) {
    if (text.size() > maxChars) text.resize(maxChars);
    return text;
}
}  // namespace

std::string UPDTDirName(const char* szPath) {
    std::string path = szPath ? szPath : "";
    // dirname(3): trailing slashes do not count, a path without "/" is ".",
    // and the root stays "/".
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/opt/patch//updater" this leaves "/opt/patch/", and the loop below takes off the last
    // slash. For "/updater" nothing is left, which the return turns into "/".
    path.resize(slash);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path.empty() ? "/" : path;
}

int UPDTPreCheckStringsPath(const char* szProgPath, const char* szLang, char* szPath, int cbPath) {
    if (!szPath || cbPath <= 0) return -1;
    szPath[0] = '\0';
    // The code must be a single directory name below "texts"; a slash or a dot name would lead the
    // path elsewhere.
    if (!szLang || !*szLang || strchr(szLang, '/') || strcmp(szLang, ".") == 0 || strcmp(szLang, "..") == 0)
        return -1;
    snprintf(szPath, static_cast<size_t>(cbPath), "%s/texts/%s/strings", UPDTDirName(szProgPath).c_str(), szLang);
    return 0;
}

void UPDTPreCheckTextGet(const char* szStrings, const char* szKey, char* szText, int cbText) {
    memset(szText, 0, static_cast<size_t>(cbText));
    if (ALIBCFileGetKeyValue(szStrings, szKey, szText, cbText, 0) <= 0) {
        LOG_E("Failed to find key " ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        // Callers get no status and use the buffer directly, so whatever a failed lookup left in
        // it is cleared.
        memset(szText, 0, static_cast<size_t>(cbText));
    }
}

std::string UPDTPreCheckFill(const char* szTemplate, std::initializer_list<const char*> values, size_t maxChars) {
    std::string out;
    auto next = values.begin();
    for (const char* p = szTemplate ? szTemplate : ""; *p; ++p) {
        // With the one value "A", "%s: 100%% %s" becomes "A: 100% ", the second "%s" finding no
        // value. Values are not scanned again, so a "%s" inside one stays as it is.
        if (p[0] == '%' && p[1] == 's') {
            if (next != values.end()) {
                if (*next) out += *next;
                ++next;
            }
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    return Cut(std::move(out), maxChars);
}

std::string UPDTPreCheckLine(const char* szText, size_t maxChars) {
    // The break is added before the cut and counts towards the limit, so a text that fills the
    // limit loses it.
    return Cut(std::string(szText ? szText : "") + "<br>", maxChars);
}

std::string UPDTPreCheckListItem(const char* szName) {
    return std::string("<li style=\"list-style-position: inside;\">") + (szName ? szName : "") + "</li>";
}

void UPDTPreCheckReportBlock(const char* szReason) {
    // Written first, so that the refusal stands even if the reason cannot be written.
    SetReportKey("can_continue", "no");
    SetReportKey("reason", szReason ? szReason : "");
}

int UPDTPreCheckReportFinal(const char* szStrings, const UPDT_SOFT_SLOTS& slots) {
    std::string reason;
    for (const char* szSlot : {slots.szPackages, slots.szFullVolume, slots.szQuill, slots.szDisks}) reason += szSlot;
    // Full slots hold up to 10236 characters together, more than the limit of 8191. The cut takes
    // from the end, so the disk text goes first and the package lists last.
    reason = Cut(std::move(reason), kReasonMaxChars);

    char szNote[UPDT_LONG_TEXT_SIZE];
    UPDTPreCheckTextGet(szStrings, kLeadingNoteKey, szNote, sizeof(szNote));
    SetReportKey("leading_note", szNote);
    // Replaces a "no" that the release check may have left when it had no text to show.
    SetReportKey("can_continue", "yes");
    SetReportKey("reason", reason.c_str());
    // Findings give status 62 although the report says "yes". A caller has to read both to tell a
    // warning from a block.
    if (reason.empty()) return 0;
    LOG_E("Inform user or block update flow");
    return UPDT_PRECHECK_STATUS;
}
