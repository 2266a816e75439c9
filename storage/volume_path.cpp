/*
 * Recognises volume paths purely from their text, so a match does not mean that the volume exists.
 * One parser looks up a mount point's prefix in a table for its kind and number; the other tries
 * sscanf patterns and rebuilds the root from the pieces read, which drops whatever follows it.
 * Both take the first match, so the order of their tests matters.
 */
#include "storage/volume_path.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "volume_path";

bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Decimal value at the start of s (0 when it does not start with a digit).
int LeadingNumber(const char* s) {
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        // The guard holds v to at most 9999999999, so a long run of digits cannot overflow it. The
        // return then clamps: "5000000000" gives 2147483647.
        if (v < 1000000000LL)
            v = v * 10 + (*s - '0');
    }
    return v > 2147483647LL ? 2147483647 : static_cast<int>(v);
}

// Digits, then the end of the text or a "/".
bool DigitsThenEnd(const char* s) {
    // No digit at all is accepted too, which is how "/volume" passes and gets number 0.
    while (*s >= '0' && *s <= '9')
        ++s;
    return *s == '\0' || *s == '/';
}

void SetRoot(VOL_ROOT* pRoot, const std::string& root, int kind) {
    snprintf(pRoot->szRootPath, sizeof pRoot->szRootPath, "%s", root.c_str());
    pRoot->location = kind;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    // The longest text the callers pass in is a component of 127 characters, so 512 bytes hold
    // every root built here.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

}  // namespace

int ARDOVolumePathParse(const char* szPath, int* pVolNumber, int* pPathKind) {
    if (!szPath || !pVolNumber || !pPathKind) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    struct Prefix {
        const char* text;
        int kind;
        bool digitsOnly;
    };
    // "/volume" begins all the other prefixes and must stay last. Placed first, it would catch
    // "/volumeUSB1", fail the digit test on "U" and end the search unrecognised.
    static const Prefix kPrefixes[] = {
        {"/volumeX", ARDO_VOL_PATH_X, true},
        {"/volumeUSB", ARDO_VOL_PATH_USB, false},
        {"/volumeSATA", ARDO_VOL_PATH_SATA, false},
        {"/volumeGluster", ARDO_VOL_PATH_GLUSTER, false},
        {"/volume", ARDO_VOL_PATH_INTERNAL, true},
    };
    for (const Prefix& p : kPrefixes) {
        if (!StartsWith(szPath, p.text))
            continue;
        const char* rest = szPath + strlen(p.text);
        // Stopping is enough: what follows "/volume" in a failed "/volumeX" path is an "X", which
        // the last entry would refuse as well.
        if (p.digitsOnly && !DigitsThenEnd(rest))
            break;
        *pVolNumber = LeadingNumber(rest);
        *pPathKind = p.kind;
        return 1;
    }
    LOG_D("NOT supported volume path: %s", szPath);
    return 0;
}

int ARDOVolumeRootPathParse(const char* szPath, VOL_ROOT* pRoot) {
    if (!szPath || !pRoot) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int a = 0, b = 0, c = 0;
    char component[128] = {};
    // This has to come before the plain form, which would read "/volume1.snap_2/x" as "/volume1"
    // and lose the snapshot part.
    if (sscanf(szPath, "/volume%d.snap_%d/", &a, &b) == 2) {
        SetRoot(pRoot, Format("%s%d.snap_%d", "/volume", a, b), ARDO_VOL_PATH_INTERNAL);
        return 0;
    }
    // sscanf counts conversions only, so "/volume1" matches without the final "/". A letter after
    // "/volume" stops %d, which leaves the other kinds to the patterns below.
    if (sscanf(szPath, "/volume%d/", &a) == 1) {
        SetRoot(pRoot, Format("%s%d", "/volume", a), ARDO_VOL_PATH_INTERNAL);
        return 0;
    }
    if (sscanf(szPath, "/volumeGluster%d/", &a) == 1) {
        SetRoot(pRoot, Format("%s%d", "/volumeGluster", a), ARDO_VOL_PATH_GLUSTER);
        return 0;
    }
    if (sscanf(szPath, "/volumeX%d/", &a) == 1) {
        SetRoot(pRoot, Format("%s%d", "/volumeX", a), ARDO_VOL_PATH_X);
        return 0;
    }
    // Shares with a number pair are rebuilt from the numbers; other names starting with "usbshare"
    // fall through to the next test and are kept as spelt.
    if (sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/", &a, &b, &c) == 3) {
        SetRoot(pRoot, Format("%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c), ARDO_VOL_PATH_USB);
        return 0;
    }
    // The component is read with a width: a longer one is cut, never overruns.
    if (sscanf(szPath, "/volumeUSB%d/%127[^/]", &a, component) == 2 && StartsWith(component, "usbshare")) {
        SetRoot(pRoot, Format("%s%d/%s", "/volumeUSB", a, component), ARDO_VOL_PATH_USB);
        return 0;
    }
    if (sscanf(szPath, "/volumeSATA%d/satashare%d-%d/", &a, &b, &c) == 3) {
        SetRoot(pRoot, Format("%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c), ARDO_VOL_PATH_SATA);
        return 0;
    }
    component[0] = '\0';
    // Unlike the USB form, the component must be exactly "satashare".
    if (sscanf(szPath, "/volumeSATA%d/%127[^/]", &a, component) == 2 && strcmp(component, "satashare") == 0) {
        SetRoot(pRoot, Format("%s%d/%s", "/volumeSATA", a, component), ARDO_VOL_PATH_SATA);
        return 0;
    }
    // Here no number follows "/volumeSATA". "/volumeSATA/satashare1-2/x" gives
    // "/volumeSATA/satashare1-2"; without a number pair the root is "/volumeSATA/satashare".
    if (StartsWith(szPath, "/volumeSATA/satashare")) {
        if (sscanf(szPath, "/volumeSATA/satashare%d-%d/", &b, &c) == 2)
            SetRoot(pRoot, Format("%s/%s%d-%d", "/volumeSATA", "satashare", b, c), ARDO_VOL_PATH_SATA);
        else
            SetRoot(pRoot, Format("%s/%s", "/volumeSATA", "satashare"), ARDO_VOL_PATH_SATA);
        return 0;
    }
    return -1;
}
