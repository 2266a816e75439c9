/*
 * Holds the splitting loop shared by both split functions, and the variant that drops empty
 * pieces.
 */
#include <string>

#include "corelib/log.h"
#include "corelib/str_util.h"
#include "corelib/string_internal.h"

namespace {
constexpr char kUnit[] = "string_tok";
}  // namespace

namespace alibc_str {

int Split(const char* szText, const char* szDelim, bool bKeepEmpty, SzList** ppList) {
    std::string_view text(szText);
    std::string piece;
    int count = 0;
    size_t start = 0;
    while (true) {
        // With an empty szDelim nothing is found, so the whole text is one piece.
        size_t cut = text.find_first_of(szDelim, start);
        std::string_view part = text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (bKeepEmpty || !part.empty()) {
            // A view into the text has no NUL at its end, so each piece is copied before the push.
            piece.assign(part);
            if (ALIBCSzListPush(ppList, piece.c_str()) < 0) return -1;
            ++count;
        }
        if (cut == std::string_view::npos) break;
        // After a trailing delimiter start equals the text's size, which substr accepts, giving a
        // last empty piece.
        start = cut + 1;
    }
    return count;
}

}  // namespace alibc_str

int ALIBCStrTok(const char* szText, const char* szDelim, SzList** ppList) {
    if (!szText || !szDelim || !ppList || !*ppList) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return alibc_str::Split(szText, szDelim, false, ppList);
}
