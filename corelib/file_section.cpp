// Section files: matching and listing "[name]" sections and reading their
// entries.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/file_key_value.h"
#include "corelib/file_section.h"
#include "corelib/file_stream.h"
#include "corelib/log.h"

namespace {
// The log unit of each operation, as its log lines and error records name it.
constexpr char kUnitFileEnumSection[] = "file_enum_section";
constexpr char kUnitFileGetSection[] = "file_get_section";

// Longest header line (newline included) the listing accepts.
constexpr size_t kMaxHeaderLine = 1023;

// Wider than the trimming of keys and values, which leaves vertical tab and form feed in place.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// First byte '[' and last non-blank byte ']'.
bool IsSectionHeader(std::string_view line) {
    // The leading '[' is not blank, so the trimming below stops there at the latest and back()
    // never meets an empty view.
    if (line.empty() || line.front() != '[') return false;
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    return line.size() >= 2 && line.back() == ']';
}
}  // namespace

int ALIBCFileMatchSection(const char* szLine, const char* szSection) {
    if (!szLine || !szSection) return 0;
    std::string_view line(szLine);
    std::string_view name(szSection);
    // The length test comes first to keep the indexing in range: for "web" the line needs at least
    // 5 bytes, with ']' at index 4.
    if (line.size() < name.size() + 2 || line[0] != '[' || line.substr(1, name.size()) != name ||
        line[name.size() + 1] != ']')
        return 0;
    // Blanks may follow the bracket, so "[web] \n" matches "web" while "[web]x" does not.
    for (char c : line.substr(name.size() + 2)) {
        if (!IsBlank(c)) return 0;
    }
    return 1;
}

int ALIBCFileEnumSection(const char* szFile, SzList** ppList) {
    if (!szFile || !ppList || !*ppList) {
        ALIBC_ERR_IN(kUnitFileEnumSection, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp = OpenForReading(szFile, ALIBC_ERR_OPEN, kUnitFileEnumSection);
    if (!fp) return -1;
    LineReader reader(fp.get());
    std::string_view raw;
    std::string name;
    while (reader.Next(&raw)) {
        std::string_view line = CLineView(raw);
        if (!IsSectionHeader(line)) continue;
        if (line.size() > kMaxHeaderLine) return -1;
        // The last ']' closes the name, so "[a]b]" gives close 4 and the name "a]b". The header
        // check guarantees a ']' after the first byte, so close - 1 cannot wrap.
        size_t close = line.rfind(']');
        name.assign(line.substr(1, close - 1));
        if (ALIBCSzListPush(ppList, name.c_str()) < 0) return -1;
    }
    // Next also ends the loop on a memory or read failure, so both are ruled out before the count
    // is returned as a full listing.
    if (reader.OutOfMemory()) {
        ALIBC_ERR_IN(kUnitFileEnumSection, ALIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (reader.Failed()) {
        ALIBC_ERR_IN(kUnitFileEnumSection, ALIBC_ERR_READ);
        return -1;
    }
    return (*ppList)->nItem;
}

namespace {
// Size of the hash a single section value is read into.
constexpr int kSectionHashSize = 1024;

// Skips lines until the header matches, then stores entries until the next section. pFound lets
// the caller tell a missing section from an empty one, which the returned count cannot. Entries
// stored before a failure stay in the hash.
int ReadSection(const char* szFile, const char* szSection, SzHash** ppHash, bool* pFound) {
    *pFound = false;
    UniqueFile fp = OpenForReading(szFile, ALIBC_ERR_OPEN, kUnitFileGetSection);
    if (!fp) return -1;
    LineReader reader(fp.get());
    std::string_view raw;
    std::string key;
    std::string value;
    while (reader.Next(&raw)) {
        std::string_view line = CLineView(raw);
        if (!*pFound) {
            *pFound = ALIBCFileMatchSection(line.data(), szSection) == 1;
            continue;
        }
        // The first byte alone decides, so "[x=1" ends the section too instead of becoming an
        // entry.
        if (!line.empty() && line.front() == '[') return (*ppHash)->nEntry;  // the next section
        // Only the first '=' splits: " port = a=b" gives the key "port" and the value "a=b".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        key.assign(ALIBCKeyValueTrim(line.substr(0, eq)));
        // A line such as "=5" has no key to store under and is passed over.
        if (key.empty()) continue;
        value.assign(ALIBCKeyValueTrim(line.substr(eq + 1)));
        if (ALIBCSzHashSetValue(ppHash, key.c_str(), value.c_str()) < 0) {
            ALIBC_ERR_IN(kUnitFileGetSection, ALIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    if (reader.OutOfMemory()) {
        ALIBC_ERR_IN(kUnitFileGetSection, ALIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (reader.Failed()) {
        ALIBC_ERR_IN(kUnitFileGetSection, ALIBC_ERR_READ);
        return -1;
    }
    return (*ppHash)->nEntry;
}
}  // namespace

int ALIBCFileGetSection(const char* szFile, const char* szSection, SzHash** ppHash) {
    if (!szFile || !szSection || !ppHash || !*ppHash) {
        ALIBC_ERR_IN(kUnitFileGetSection, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    bool found = false;
    return ReadSection(szFile, szSection, ppHash, &found);
}

int ALIBCFileGetSectionValue(const char* szFile, const char* szSection, const char* szKey, char* szValue,
                             int cbValue) {
    // Picks the first failed check in argument order, or null when all pass. The cbValue check
    // also keeps cbValue - 1 from going negative in the copy below.
    const char* szFailed = !szFile        ? "((void *)0) != szFile"
                           : !szSection   ? "((void *)0) != szSection"
                           : !szKey       ? "((void *)0) != szKey"
                           : !szValue     ? "((void *)0) != szValue"
                           : cbValue <= 0 ? "0 < cbValue"
                                          : nullptr;
    if (szFailed) {
        LOG_E_IN(kUnitFileGetSection, "Invaild Argument (%s)=[%d]\n", szFailed, 0);
        ALIBC_ERR_IN(kUnitFileGetSection, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueSzHash hash(ALIBCSzHashAlloc(kSectionHashSize));
    if (!hash) return -1;
    // ReadSection takes the address of a plain pointer and may change it, so ownership is given up
    // for the call.
    SzHash* pHash = hash.release();
    bool found = false;
    int rc = ReadSection(szFile, szSection, &pHash, &found);
    // Takes back whatever pointer came out, before rc is tested, so that the failure return frees
    // the hash as well.
    hash.reset(pHash);
    if (rc < 0) return -1;
    // A header with no entries under it counts as no section at all.
    if (!found || ALIBCSzHashEnumKey(hash.get(), nullptr) == 0) {
        ALIBC_ERR_IN(kUnitFileGetSection, ALIBC_ERR_SECTION_NOT_FOUND);
        return -1;
    }
    const char* szFound = ALIBCSzHashGetValue(hash.get(), szKey);
    if (!szFound) {
        ALIBC_ERR_IN(kUnitFileGetSection, ALIBC_ERR_NOT_FOUND);
        return -1;
    }
    // Leaves one byte for the NUL: with cbValue 4, "hello" is cut to "hel" and the call still
    // returns 0.
    size_t n = strnlen(szFound, static_cast<size_t>(cbValue) - 1);
    memcpy(szValue, szFound, n);
    szValue[n] = '\0';
    return 0;
}
