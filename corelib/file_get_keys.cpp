/*
 * Loads key-value pairs from a file into the caller's hash, either all of them or only those named
 * in a wanted list. The wanted keys are put in a private working list; each key found is taken off
 * it, and reading stops once it is empty.
 */
#include <memory>
#include <string>
#include <string_view>

#include "corelib/file_key_value.h"
#include "corelib/file_section.h"
#include "corelib/file_section_internal.h"
#include "corelib/file_stream.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_get_keys";

}  // namespace

int ALIBCFileGetKeys(const char* szFile, const SzList* pWanted, SzHash** ppHash, const char* szSep) {
    if (!szFile || !ppHash || !*ppHash || !szSep) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp(fopen(szFile, "re"));
    if (!fp) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }

    // The keys still to find; a found key leaves the list, so that its first
    // occurrence wins.
    UniqueSzList pending;
    if (pWanted) {
        // The list stays a raw pointer while ALIBCSzListOr needs its address, so the ways out
        // before the reset below must free it by hand.
        SzList* pList = ALIBCSzListAlloc(0);
        if (!pList) return -1;
        if (!ALIBCSzListOr(&pList, pWanted, 0)) {
            LOG_E("ALIBCSzListOr() failed!! ardoerr=[0x%04X]", ALIBCErrGet());
            ALIBCSzListFree(pList);
            return -1;
        }
        // An empty wanted list leaves pending null, which acts like no list at all: keys are not
        // filtered.
        if (pList->nItem > 0) {
            pending.reset(pList);
        } else {
            ALIBCSzListFree(pList);
        }
    }

    LineReader reader(fp.get());
    std::string_view raw;
    std::string key;
    std::string value;
    while (reader.Next(&raw)) {
        std::string_view line = alibc_section::CView(raw);
        if (!line.empty() && (line.front() == ';' || line.front() == '#')) continue;
        // szSep is a set of characters, not a string, and separators before the key are skipped:
        // with "=", the line "=a=b" gives key "a" and value "b".
        size_t start = line.find_first_not_of(szSep);
        if (start == std::string_view::npos) continue;
        size_t sep = line.find_first_of(szSep, start);
        if (sep == std::string_view::npos) continue;
        key.assign(ALIBCKeyValueTrim(line.substr(start, sep - start)));
        if (key.empty()) continue;
        int wantedAt = -1;
        if (pending) {
            wantedAt = ALIBCSzListFind(pending.get(), key.c_str());
            if (wantedAt < 0) continue;
        }
        // Only one separator is consumed, so with "=" the line "a=b=c" gives the value "b=c".
        value.assign(ALIBCKeyValueTrim(line.substr(sep + 1)));
        if (ALIBCSzHashSetValue(ppHash, key.c_str(), value.c_str()) < 0) {
            ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (pending) {
            (void)ALIBCSzListRemove(pending.get(), wantedAt);
            if (pending->nItem == 0) break;
        }
    }
    if (reader.OutOfMemory()) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (ferror(fp.get())) {
        ALIBC_ERR(ALIBC_ERR_READ);
        return -1;
    }
    // Wanted keys that never turned up are no error; they are simply not added to the hash.
    return (*ppHash)->nEntry;
}
