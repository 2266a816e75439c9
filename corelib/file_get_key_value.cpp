// Reading and checking single entries of key-value files.
#include <strings.h>

#include <cstring>
#include <string_view>

#include "corelib/file_key_value.h"
#include "corelib/file_stream.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_get_key_value";

// Buffer of the value compared by ALIBCFileCheckKeyValue.
constexpr int kCheckValueSize = 512;

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only the first byte counts, so an indented '#' does not make a comment.
bool IsComment(std::string_view line) { return !line.empty() && (line[0] == ';' || line[0] == '#'); }
}  // namespace

// Blanks go first, then one pair of surrounding quotes, so blanks inside the quotes survive. The
// result is a view into the caller's text and must not outlive it.
std::string_view ALIBCKeyValueTrim(std::string_view text) {
    while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
    // The size test keeps a lone quote from counting as both ends.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

int ALIBCFileLineKeyMatch(const char* szLine, const char* szKey) {
    if (!szLine || !szKey) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    std::string_view line(szLine);
    if (IsComment(line)) return 0;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return 0;
    // Only the file's side is trimmed and unquoted; szKey must match the result exactly, letter
    // case included.
    return ALIBCKeyValueTrim(line.substr(0, eq)) == std::string_view(szKey) ? 1 : 0;
}

// Returns the value's length plus one for the terminator, 0 when the key is absent or nothing
// follows its '=', and -1 on failure. The first matching line decides. A null szValue with cbValue
// 0 only asks for the size: "k=abc" answers 4.
int ALIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szValue, int cbValue, int flags) {
    if (!szFile || !szKey || flags < 0 || (!szValue && cbValue != 0)) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp(fopen(szFile, "re"));
    if (!fp) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    LineReader reader(fp.get());
    std::string_view line;
    while (reader.Next(&line)) {
        // The C view of the line ends at an embedded NUL, like the key test.
        line = std::string_view(line.data(), strnlen(line.data(), line.size()));
        if (!ALIBCFileLineKeyMatch(line.data(), szKey)) continue;

        // The match above guarantees an '='. The first one splits the line, so "k=a=b" gives
        // "a=b".
        std::string_view raw = line.substr(line.find('=') + 1);
        if (size_t nl = raw.find('\n'); nl != std::string_view::npos) raw = raw.substr(0, nl);
        if (raw.empty()) break;  // "key=" ends the search without a value

        // A value of blanks or of two quotes gets this far and gives an empty string with return
        // 1, unlike "key=" with nothing after it.
        std::string_view value = ALIBCKeyValueTrim(raw);
        int needed = static_cast<int>(value.size()) + 1;
        if (!szValue && cbValue == 0) return needed;
        // A value that does not fit is refused, not cut, and szValue stays untouched.
        if (needed > cbValue) {
            ALIBC_ERR(ALIBC_ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        memcpy(szValue, value.data(), value.size());
        szValue[value.size()] = '\0';
        return needed;
    }
    if (reader.OutOfMemory()) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (ferror(fp.get())) {
        ALIBC_ERR(ALIBC_ERR_READ);
        return -1;
    }
    ALIBC_ERR(ALIBC_ERR_NOT_FOUND);
    return 0;
}

// blDefault is used only when the key has no value. A failed read answers 0 whatever the default,
// and that includes a file that cannot be opened and a value longer than 511 bytes.
int ALIBCFileCheckKeyValue(const char* szFile, const char* szKey, const char* szExpected, int blDefault) {
    if (!szFile || !szKey || !szExpected) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    char szValue[kCheckValueSize];
    int ret = ALIBCFileGetKeyValue(szFile, szKey, szValue, sizeof(szValue), 0);
    if (ret < 0) {
        LOG_D("ALIBCFileGetKeyValue(%s) failed " ALIBC_ERR_FMT, szKey, ALIBC_ERR_ARGS);
        return 0;
    }
    if (ret == 0) return blDefault;
    return strcasecmp(szValue, szExpected) == 0 ? 1 : 0;
}
