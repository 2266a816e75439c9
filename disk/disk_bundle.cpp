// The maker's own drives: vendor test, pattern matching and their listing.
#include <regex.h>

#include <cstring>

#include "corelib/log.h"
#include "disk/disk_info.h"

namespace {
constexpr char kUnit[] = "disk_bundle";

constexpr char kMakerPattern[] = "Ardentis";
constexpr char kSystemDeviceTag[] = "sysd";

// Owns a compiled pattern.
class Regex {
public:
    // ok_ records whether re_ holds a compiled pattern; after a failed regcomp its content is
    // undefined and must not reach regfree.
    Regex(const char* szPattern, int cflags) : ok_(regcomp(&re_, szPattern, cflags) == 0) {}
    ~Regex() {
        if (ok_) regfree(&re_);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    bool ok() const { return ok_; }
    const regex_t* get() const { return &re_; }

private:
    regex_t re_;
    bool ok_;
};

// Kind 1 gives the bundle types without expansion units, kind 2 expansion units alone, and any
// other number both together.
unsigned int MaskOfKind(int iKind) {
    switch (iKind) {
    case 1:
        return ARDO_DISK_TYPE_BUNDLE_MASK & ~ARDO_DISK_TYPE_EUNIT;
    case 2:
        return ARDO_DISK_TYPE_EUNIT;
    default:
        return ARDO_DISK_TYPE_BUNDLE_MASK;
    }
}
}  // namespace

int ARDODiskRegexMatch(const char* szText, const char* szPattern, int cflags, int eflags, int blWhole) {
    if (!szText || !szPattern) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // REG_NOSUB is taken out because regexec would then leave match unfilled, and the whole-text
    // test below reads its offsets.
    Regex re(szPattern, cflags & ~REG_NOSUB);
    if (!re.ok()) {
        LOG_E("Failed to compile pattern [%s]", szPattern);
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    regmatch_t match;
    if (regexec(re.get(), szText, 1, &match, eflags) != 0) return 0;
    // Pattern "ab" in "abc" matches from 0 to 2 while the length is 3, so it counts as found but
    // not as whole.
    if (blWhole && (match.rm_so != 0 || static_cast<size_t>(match.rm_eo) != strlen(szText))) return 0;
    return 1;
}

int ARDODiskIsArdentis(const char* szDisk) {
    if (!szDisk) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szVendor[ARDO_DISK_INFO_SIZE];
    if (ARDODiskVendorGet(szDisk, szVendor, sizeof(szVendor)) < 0) return -1;
    // Case matters, and the name may stand anywhere in the vendor string. A vendor that cannot be
    // read gives -1 above, distinct from 0 for another maker.
    return ARDODiskRegexMatch(szVendor, kMakerPattern, REG_EXTENDED, 0, 0) == 1 ? 1 : 0;
}

int ARDODriveBundleDiskEnum(SzList** ppList, int iKind) {
    if (!ppList) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The caller's old list is released before any work, so *ppList must hold a list or null on
    // entry, and it is null after a later failure.
    ALIBCSzListFree(*ppList);
    *ppList = nullptr;
    SzList* pAll = ALIBCSzListAlloc(1024);
    SzList* pOut = ALIBCSzListAlloc(1024);
    int count = -1;
    if (pAll && pOut && ARDODiskEnum(&pAll, MaskOfKind(iKind)) >= 0) {
        count = 0;
        for (int i = 0; i < pAll->nItem; ++i) {
            const char* szDisk = ALIBCSzListGet(pAll, i);
            // Skips a disk whose name contains the tag anywhere, before its vendor is read.
            if (strstr(szDisk, kSystemDeviceTag)) continue;
            int maker = ARDODiskIsArdentis(szDisk);
            // One unreadable drive is logged and left out; it does not fail the listing.
            if (maker < 0) LOG_E("Failed to check if %s is bundle drive", szDisk);
            if (maker != 1) continue;
            // A failed push discards the whole result: count returns to -1, and pOut is freed
            // below instead of being handed over incomplete.
            if (ALIBCSzListPush(&pOut, szDisk) < 0) {
                count = -1;
                break;
            }
            ++count;
        }
    }
    ALIBCSzListFree(pAll);
    if (count < 0) {
        ALIBCSzListFree(pOut);
        return -1;
    }
    *ppList = pOut;
    return count;
}
