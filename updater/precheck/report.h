// What every pre-update check shares: the localized strings file of the
// patch, the report file for the user interface, the soft slots and the HTML
// framing of the texts.
//
// Report file "/tmp/customized_reason" (key-value lines):
//  - a hard finding writes "can_continue=no" and "reason";
//  - a run that reaches the end of its soft stage writes "leading_note",
//    "can_continue=yes" and "reason" (empty when nothing was found).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

// Exit status of a pre-update check run that found something or failed.
inline constexpr int UPDT_PRECHECK_STATUS = 62;

inline constexpr char UPDT_REPORT_FILE[] = "/tmp/customized_reason";

// The reason of the blocking report for a patch that was not authenticated:
// the program's own text, since every other comes from the patch.
inline constexpr char UPDT_PRECHECK_NOT_AUTHENTIC[] =
    "The update package could not be authenticated. The update cannot continue.";
inline constexpr int UPDT_STRINGS_PATH_SIZE = 1024;

// Read sizes of the texts.
inline constexpr int UPDT_TEXT_SIZE = 512;
inline constexpr int UPDT_LONG_TEXT_SIZE = 1024;

// The soft slots, joined in this order by the final report. Each holds at
// most its size less one characters.
struct UPDT_SOFT_SLOTS {
    char szPackages[8192];
    char szFullVolume[512];
    char szQuill[512];
    char szDisks[1024];
};

// "<directory of szProgPath>/texts/<szLang>/strings" into szPath (cbPath
// bytes). The directory part is taken as dirname(3) takes it. A language
// code that is empty, holds "/" or is "." or ".." gives no path: returns -1
// and leaves szPath empty; else 0.
[[nodiscard]] int UPDTPreCheckStringsPath(const char* szProgPath, const char* szLang, char* szPath, int cbPath);

// The directory part of szPath as dirname(3) gives it ("." when there is
// no "/").
std::string UPDTDirName(const char* szPath);

// Looks szKey up in the strings file into szText (zeroed, cbText bytes).
// A missing or unreadable key is logged and leaves the text empty.
void UPDTPreCheckTextGet(const char* szStrings, const char* szKey, char* szText, int cbText);

// szTemplate with each "%s" replaced, in order, by the next value (an empty
// text once the values run out) and "%%" by "%"; any other character,
// another "%" included, is copied as it is. The result is cut at maxChars.
std::string UPDTPreCheckFill(const char* szTemplate, std::initializer_list<const char*> values, size_t maxChars);

// "<text><br>", cut at maxChars.
std::string UPDTPreCheckLine(const char* szText, size_t maxChars);

// One package list item: <li style="list-style-position: inside;">name</li>.
std::string UPDTPreCheckListItem(const char* szName);

// Writes the blocking report: "can_continue" "no", then "reason". A failed
// write is logged and the other is still tried.
void UPDTPreCheckReportBlock(const char* szReason);

// Writes the report of a run that reached the end of its soft stage and
// returns the run's exit status: 0 when every slot is empty, else 62.
[[nodiscard]] int UPDTPreCheckReportFinal(const char* szStrings, const UPDT_SOFT_SLOTS& slots);
