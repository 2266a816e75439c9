// String helpers: trimming, splitting, case and replacement.
#include <cstring>
#include <string>

#include "corelib/log.h"
#include "corelib/str_util.h"
#include "corelib/sz_list.h"

namespace {
// The log unit of each operation, as its log lines and error records name it.
constexpr char kUnitStringTrim[] = "string_trim";
constexpr char kUnitStringTok[] = "string_tok";
constexpr char kUnitStringTrimSpace[] = "string_trim_space";
constexpr char kUnitStringSep[] = "string_sep";
constexpr char kUnitStringSepPair[] = "string_sep_pair";
constexpr char kUnitStringCaseLower[] = "string_case_lower";
constexpr char kUnitStringReplace[] = "string_replace";

// Trims the characters of szSet from both ends of szText (then one enclosing
// pair of double quotes when bQuotes) and writes the result to szDst, or in
// place when szDst is null. Returns the new length, or -1 when szDst starts
// inside the text after its first byte. Arguments are not checked.
int TrimChars(char* szText, char* szDst, const char* szSet, bool bQuotes);

// Splits szText at every character of szDelim and pushes the pieces (empty
// ones only when bKeepEmpty); returns their number, or -1 when a push fails
// (the list keeps the pieces pushed before).
int Split(const char* szText, const char* szDelim, bool bKeepEmpty, SzList** ppList);

constexpr char kDefaultSet[] = " \t\n\r";

int TrimChars(char* szText, char* szDst, const char* szSet, bool bQuotes) {
    size_t len = strlen(szText);
    if (szDst && szDst > szText && szDst <= szText + len) return -1;
    const char* begin = szText;
    const char* end = szText + len;
    while (begin < end && strchr(szSet, *begin)) ++begin;
    while (end > begin && strchr(szSet, end[-1])) --end;
    if (bQuotes && end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    size_t n = static_cast<size_t>(end - begin);
    char* out = szDst ? szDst : szText;
    memmove(out, begin, n);
    out[n] = '\0';
    return static_cast<int>(n);
}
}  // namespace

int ALIBCStrTrim(char* szText, char* szDst, const char* szChars) {
    if (!szText) {
        ALIBC_ERR_IN(kUnitStringTrim, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int len = TrimChars(szText, szDst, szChars ? szChars : kDefaultSet, false);
    if (len < 0) ALIBC_ERR_IN(kUnitStringTrim, ALIBC_ERR_BAD_PARAMETER);
    return len;
}

namespace {
int Split(const char* szText, const char* szDelim, bool bKeepEmpty, SzList** ppList) {
    std::string_view text(szText);
    std::string piece;
    int count = 0;
    size_t start = 0;
    while (true) {
        size_t cut = text.find_first_of(szDelim, start);
        std::string_view part = text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (bKeepEmpty || !part.empty()) {
            piece.assign(part);
            if (ALIBCSzListPush(ppList, piece.c_str()) < 0) return -1;
            ++count;
        }
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return count;
}
}  // namespace

int ALIBCStrTok(const char* szText, const char* szDelim, SzList** ppList) {
    if (!szText || !szDelim || !ppList || !*ppList) {
        ALIBC_ERR_IN(kUnitStringTok, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return Split(szText, szDelim, false, ppList);
}

int ALIBCStrTrimSpace(char* szText, char* szDst) {
    if (!szText) {
        ALIBC_ERR_IN(kUnitStringTrimSpace, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int len = TrimChars(szText, szDst, " \t\n\r", true);
    if (len < 0) ALIBC_ERR_IN(kUnitStringTrimSpace, ALIBC_ERR_BAD_PARAMETER);
    return len;
}

int ALIBCStrSep(const char* szText, const char* szDelim, SzList** ppList) {
    if (!szText || !szDelim || !ppList || !*ppList) {
        ALIBC_ERR_IN(kUnitStringSep, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return Split(szText, szDelim, true, ppList);
}

int ALIBCStrSepPair(const char* szText, SzList** ppList) {
    if (!szText || !ppList || !*ppList) {
        ALIBC_ERR_IN(kUnitStringSepPair, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char* szEq = strchr(szText, '=');
    if (!szEq) {
        ALIBC_ERR_IN(kUnitStringSepPair, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string key(szText, static_cast<size_t>(szEq - szText));
    std::string value(szEq + 1);
    key.resize(static_cast<size_t>(ALIBCStrTrimSpace(key.data(), nullptr)));
    value.resize(static_cast<size_t>(ALIBCStrTrimSpace(value.data(), nullptr)));
    if (key.empty()) {
        ALIBC_ERR_IN(kUnitStringSepPair, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (ALIBCSzListPush(ppList, key.c_str()) < 0) return -1;
    if (ALIBCSzListPush(ppList, value.c_str()) < 0) {
        // A key without its value would shift every later pair.
        int saved = ALIBCErrGet();
        (void)ALIBCSzListRemove(*ppList, (*ppList)->nItem - 1);
        ALIBC_ERR_IN(kUnitStringSepPair, saved);
        return -1;
    }
    return 0;
}

char* ALIBCStrCaseLower(char* szText, char* szDst, int cbDst) {
    if (!szText) {
        ALIBC_ERR_IN(kUnitStringCaseLower, ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    size_t len = strlen(szText);
    char* out = szText;
    if (szDst) {
        if (cbDst < 0 || static_cast<size_t>(cbDst) < len + 1) {
            ALIBC_ERR_IN(kUnitStringCaseLower, ALIBC_ERR_BUFFER_TOO_SMALL);
            return nullptr;
        }
        out = szDst;
    }
    for (size_t i = 0; i <= len; ++i) {
        char c = szText[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

int ALIBCStrReplace(char* szText, const char* szOld, const char* szNew, char* szDst, int cbDst) {
    if (!szText || !szOld || !szNew) {
        ALIBC_ERR_IN(kUnitStringReplace, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    size_t len = strlen(szText);
    size_t oldLen = strlen(szOld);
    size_t newLen = strlen(szNew);
    long long needed = static_cast<long long>(len) + 1 + static_cast<long long>(newLen) - static_cast<long long>(oldLen);
    // The size is checked before looking for the text.
    if (cbDst < needed) {
        ALIBC_ERR_IN(kUnitStringReplace, ALIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    char* out = szDst ? szDst : szText;
    const char* szAt = strstr(szText, szOld);
    if (!szAt) {
        if (out != szText) {
            // Without a match the whole text is copied, which can need more
            // than the replacement would when the old text is the longer one.
            if (static_cast<long long>(cbDst) < static_cast<long long>(len) + 1) {
                ALIBC_ERR_IN(kUnitStringReplace, ALIBC_ERR_BUFFER_TOO_SMALL);
                return -1;
            }
            memmove(out, szText, len + 1);
        }
        return 0;
    }
    size_t at = static_cast<size_t>(szAt - szText);
    std::string result;
    result.reserve(static_cast<size_t>(needed));
    result.append(szText, at).append(szNew, newLen).append(szAt + oldLen);
    memmove(out, result.c_str(), result.size() + 1);
    return 1;
}
