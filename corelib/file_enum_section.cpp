/*
 * Recognises "[name]" header lines, either to test one line against a given name or to push the
 * section names of a whole file onto the caller's list. The two tests differ: the listing takes
 * everything up to the last ']', while the matcher wants the exact name between the brackets and
 * only blanks after them.
 */
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/file_section.h"
#include "corelib/file_section_internal.h"
#include "corelib/file_stream.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_enum_section";

// Longest header line (newline included) the listing accepts.
constexpr size_t kMaxHeaderLine = 1023;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// First byte '[' and last non-blank byte ']'.
bool IsSectionHeader(std::string_view line) {
    if (line.empty() || line.front() != '[') return false;
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    return line.size() >= 2 && line.back() == ']';
}
}  // namespace

int ALIBCFileMatchSection(const char* szLine, const char* szSection) {
    if (!szLine || !szSection) return 0;
    std::string_view line(szLine);
    std::string_view name(szSection);
    // The length test comes first to keep the indexing in range: the name "ab" needs at least 4
    // bytes, with ']' at index 3.
    if (line.size() < name.size() + 2 || line[0] != '[' || line.substr(1, name.size()) != name ||
        line[name.size() + 1] != ']')
        return 0;
    for (char c : line.substr(name.size() + 2)) {
        if (!IsBlank(c)) return 0;
    }
    return 1;
}

int ALIBCFileEnumSection(const char* szFile, SzList** ppList) {
    if (!szFile || !ppList || !*ppList) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp(fopen(szFile, "re"));
    if (!fp) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    LineReader reader(fp.get());
    std::string_view raw;
    std::string name;
    while (reader.Next(&raw)) {
        std::string_view line = alibc_section::CView(raw);
        if (!IsSectionHeader(line)) continue;
        if (line.size() > kMaxHeaderLine) return -1;
        // In "[a]b]" the last ']' is at index 4, so the name is "a]b".
        size_t close = line.rfind(']');
        name.assign(line.substr(1, close - 1));
        if (ALIBCSzListPush(ppList, name.c_str()) < 0) return -1;
    }
    // Next() also ends the loop on a failure, so the cause is sorted out here before the count is
    // trusted.
    if (reader.OutOfMemory()) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (reader.Failed()) {
        ALIBC_ERR(ALIBC_ERR_READ);
        return -1;
    }
    return (*ppList)->nItem;
}
