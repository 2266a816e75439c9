/*
 * Reads one "[name]" section of a file, either whole into the caller's hash or as a single value
 * copied into a buffer. Both calls share one reader, which skips lines up to the header and then
 * stores "key=value" lines until the next line that starts with '['. The reader tells through a
 * flag whether it saw the header.
 */
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/file_key_value.h"
#include "corelib/file_section.h"
#include "corelib/file_section_internal.h"
#include "corelib/file_stream.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_get_section";

// Size of the hash a single section value is read into.
constexpr int kSectionHashSize = 1024;

}  // namespace

namespace alibc_section {

int ReadSection(const char* szFile, const char* szSection, SzHash** ppHash, bool* pFound) {
    *pFound = false;
    UniqueFile fp(fopen(szFile, "re"));
    if (!fp) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    LineReader reader(fp.get());
    std::string_view raw;
    std::string key;
    std::string value;
    while (reader.Next(&raw)) {
        std::string_view line = CView(raw);
        if (!*pFound) {
            *pFound = ALIBCFileMatchSection(line.data(), szSection) == 1;
            continue;
        }
        // The opening '[' alone ends the section, with or without a closing ']'. Reading stops
        // here for good, so a later section of the same name adds nothing.
        if (!line.empty() && line.front() == '[') return (*ppHash)->nEntry;  // the next section
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        key.assign(ALIBCKeyValueTrim(line.substr(0, eq)));
        if (key.empty()) continue;
        value.assign(ALIBCKeyValueTrim(line.substr(eq + 1)));
        if (ALIBCSzHashSetValue(ppHash, key.c_str(), value.c_str()) < 0) {
            ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    if (reader.OutOfMemory()) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (reader.Failed()) {
        ALIBC_ERR(ALIBC_ERR_READ);
        return -1;
    }
    return (*ppHash)->nEntry;
}

}  // namespace alibc_section

int ALIBCFileGetSection(const char* szFile, const char* szSection, SzHash** ppHash) {
    if (!szFile || !szSection || !ppHash || !*ppHash) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    bool found = false;
    // The flag is dropped here, so a missing section is no error: the result is the entry count of
    // the hash, 0 if it came in empty.
    return alibc_section::ReadSection(szFile, szSection, ppHash, &found);
}

int ALIBCFileGetSectionValue(const char* szFile, const char* szSection, const char* szKey, char* szValue,
                             int cbValue) {
    // The first failing check picks the text, so the log names one argument even when several are
    // bad.
    const char* szFailed = !szFile        ? "((void *)0) != szFile"
                           : !szSection   ? "((void *)0) != szSection"
                           : !szKey       ? "((void *)0) != szKey"
                           : !szValue     ? "((void *)0) != szValue"
                           : cbValue <= 0 ? "0 < cbValue"
                                          : nullptr;
    if (szFailed) {
        LOG_E("Invaild Argument (%s)=[%d]\n", szFailed, 0);
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueSzHash hash(ALIBCSzHashAlloc(kSectionHashSize));
    if (!hash) return -1;
    // ReadSection takes the address of the hash pointer and may hand it on to calls that change
    // it. Ownership therefore leaves the smart pointer for the call and is taken back before any
    // return, so the hash is freed on every path.
    SzHash* pHash = hash.release();
    bool found = false;
    int rc = alibc_section::ReadSection(szFile, szSection, &pHash, &found);
    hash.reset(pHash);
    if (rc < 0) return -1;
    if (!found) {
        ALIBC_ERR(ALIBC_ERR_SECTION_NOT_FOUND);
        return -1;
    }
    const char* szFound = ALIBCSzHashGetValue(hash.get(), szKey);
    if (!szFound) {
        ALIBC_ERR(ALIBC_ERR_NOT_FOUND);
        return -1;
    }
    // A long value is cut, not refused: with cbValue 4, "abcdef" becomes "abc" and the call still
    // returns 0. cbValue is at least 1 here, so the subtraction cannot wrap.
    size_t n = strnlen(szFound, static_cast<size_t>(cbValue) - 1);
    memcpy(szValue, szFound, n);
    szValue[n] = '\0';
    return 0;
}
