/*
 * Builds the version records of an installed system and of a patch from key=value text files. Both
 * record readers follow the same course: they form the path, read the values as text into
 * fixed-size local buffers, convert them and copy them into the caller's record, then check the
 * result's range. The record is written only after the last read has succeeded, so a failed read
 * leaves it untouched, while a refusal by a range check leaves it filled. The functions share no
 * state; a failure reaches the caller as -1, with the reason in the error variable.
 */
#include "updater/version/version_info.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/file_key_value.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "updater_util";

// The leading slash joins the one JoinPath adds, giving "/tmpRoot//etc.defaults/VERSION", where
// the doubled slash counts as one.
constexpr char kSysInfoFile[] = "/etc.defaults/ardoinfo.conf";
constexpr char kSysVersionFile[] = "/etc.defaults/VERSION";
constexpr char kPatchVersionFile[] = "VERSION";
// The limit includes the terminator, so a path may have 127 characters. The model file's suffix
// takes 28 of them with the added slash, which leaves 99 for the root directory.
constexpr size_t kSysPathSize = 128;
constexpr size_t kPatchPathSize = 512;

// "<dir>/<name>" in a buffer of cbPath bytes; false when it does not fit
// (the path would name another file).
bool JoinPath(const char* szDir, const char* szName, size_t cbPath, std::string& path) {
    // The whole path is stored even when it is too long, so callers can still name it in their log
    // lines.
    path = std::string(szDir) + "/" + szName;
    return path.size() < cbPath;
}

// Reads one value into a buffer of its fixed size. True only for a value
// that is present and fits.
bool ReadValue(const std::string& file, const char* szKey, char* szValue, int cbValue) {
    // Zero and negative results both count as no value here. The optional product version needs
    // them kept apart, so its reads call the library directly.
    return ALIBCFileGetKeyValue(file.c_str(), szKey, szValue, cbValue, 0) > 0;
}

// Base-10 value in the manner of strtol, kept within 32 bits.
int32_t ToInt32(const char* szText) {
    // Text that starts with no number gives 0, which the readers' later check refuses for a build
    // number.
    long v = strtol(szText, nullptr, 10);
    // Where long has 64 bits, strtol can return more than 32 bits hold, and the cast alone would
    // change the value. A build phase of 9999999999 becomes 2147483647.
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Version 7.2 becomes 702. The remainder keeps a large minor from raising the major part: 7.102 is
// also 702. A version part has at most four characters, so the product stays far below the 32-bit
// limit.
int32_t VersionNumber(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

// Cuts text that is too long and terminates it whenever cbDst is above zero.
void CopyText(char* dst, size_t cbDst, const char* src) { snprintf(dst, cbDst, "%s", src); }

}  // namespace

bool UPDTGetSysUnique(const char* szRoot, char* szUnique, size_t cbUnique) {
    std::string infoFile;
    return JoinPath(szRoot, kSysInfoFile, kSysPathSize, infoFile) &&
           ReadValue(infoFile, "unique", szUnique, static_cast<int>(cbUnique));
}

int UPDTGetSysInfo(const char* szRoot, UPDT_SYS_INFO* pInfo, int* pErr) {
    // Returns without storing a code, as pErr itself may be the null pointer.
    if (!szRoot || !pInfo || !pErr) {
        LOG_E("bad parameters");
        return -1;
    }
    std::string infoFile, versionFile;
    // A path too long for its buffer fails the model's read below.
    (void)JoinPath(szRoot, kSysInfoFile, kSysPathSize, infoFile);
    // Kept as a flag so that a path that does not fit is reported through readVersion like a
    // missing key.
    const bool versionFits = JoinPath(szRoot, kSysVersionFile, kSysPathSize, versionFile);

    char unique[UPDT_UNIQUE_SIZE] = "";
    // The model is read before any version key, so a root directory too long for the model path
    // ends here with the model's code.
    if (!UPDTGetSysUnique(szRoot, unique, sizeof(unique))) {
        LOG_E("fail to read company in %s", infoFile.c_str());
        *pErr = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    char osName[UPDT_OS_NAME_SIZE] = "";
    // A missing, empty or overlong name falls back to the default and is not an error.
    if (!ReadValue(infoFile, "os_name", osName, sizeof(osName)))
        CopyText(osName, sizeof(osName), UPDT_DEFAULT_OS_NAME);

    char major[UPDT_VERSION_PART_SIZE] = "", minor[UPDT_VERSION_PART_SIZE] = "";
    char phase[UPDT_BUILD_PHASE_SIZE] = "", product[UPDT_PRODUCT_VERSION_SIZE] = "";
    char build[UPDT_BUILD_NUMBER_SIZE] = "";
    // Stores the error code for every required version key, so the callers below only log and
    // return.
    auto readVersion = [&](const char* szKey, char* szValue, int cbValue) {
        if (versionFits && ReadValue(versionFile, szKey, szValue, cbValue))
            return true;
        *pErr = UPDT_ERR_SYS_VERSION;
        return false;
    };
    if (!readVersion("majorversion", major, sizeof(major))) {
        LOG_E("fail to read major version in %s", versionFile.c_str());
        return -1;
    }
    if (!readVersion("minorversion", minor, sizeof(minor))) {
        LOG_E("fail to read minor version in %s", versionFile.c_str());
        return -1;
    }
    if (!readVersion("buildphase", phase, sizeof(phase))) {
        LOG_E("fail to read buildphase in %s", versionFile.c_str());
        return -1;
    }
    // The product version is optional: only a failed read is worth a line.
    if (ALIBCFileGetKeyValue(versionFile.c_str(), "productversion", product, sizeof(product), 0) < 0) {
        LOG_E("fail to read porduct version in %s", versionFile.c_str());
        // Drops whatever the failed read may have left, so the record gets an empty string.
        product[0] = '\0';
    }
    if (!readVersion("buildnumber", build, sizeof(build))) {
        LOG_E("fail to read buildnumber in %s", versionFile.c_str());
        return -1;
    }

    pInfo->major = ToInt32(major);
    pInfo->minor = ToInt32(minor);
    pInfo->versionNumber = VersionNumber(pInfo->major, pInfo->minor);
    pInfo->buildNumber = ToInt32(build);
    pInfo->buildPhase = ToInt32(phase);
    CopyText(pInfo->szProductVersion, sizeof(pInfo->szProductVersion), product);
    CopyText(pInfo->szUnique, sizeof(pInfo->szUnique), unique);
    CopyText(pInfo->szOsName, sizeof(pInfo->szOsName), osName);

    // A version number of 99 or less means a major version below 1 for any minor of 0 or more:
    // 0.99 gives 99 and is refused, 1.0 gives 100 and passes.
    if (pInfo->buildNumber == 0 || pInfo->versionNumber <= 99) {
        LOG_E("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, build, major, minor);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

int UPDTGetPatchInfo(const char* szPatchDir, UPDT_PATCH_INFO* pInfo, int* pErr) {
    if (!szPatchDir || !pInfo || !pErr) {
        LOG_E("bad parameters");
        return -1;
    }
    std::string file;
    struct stat st {};
    // The tests run left to right, so a path that does not fit is never passed to stat, and st is
    // examined only after stat has filled it. The permission test looks at the owner's read bit,
    // not at the rights of the running process.
    if (!JoinPath(szPatchDir, kPatchVersionFile, kPatchPathSize, file) || stat(file.c_str(), &st) != 0 ||
        st.st_size <= 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR)) {
        LOG_E("the file [%s]", file.c_str());
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char unique[UPDT_UNIQUE_SIZE] = "";
    if (!ReadValue(file, "unique", unique, sizeof(unique))) {
        *pErr = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    char major[UPDT_VERSION_PART_SIZE] = "", minor[UPDT_VERSION_PART_SIZE] = "";
    char phase[UPDT_BUILD_PHASE_SIZE] = "", product[UPDT_PRODUCT_VERSION_SIZE] = "";
    char build[UPDT_BUILD_NUMBER_SIZE] = "";
    char extract[UPDT_EXTRACT_SIZE_SIZE] = "", package[UPDT_EXTRACT_SIZE_SIZE] = "";
    char indexdb[UPDT_EXTRACT_SIZE_SIZE] = "", hdpack[UPDT_EXTRACT_SIZE_SIZE] = "";
    struct Key {
        const char* key;
        char* value;
        int cb;
        const char* failure;
    };
    // Reads the keys in the order listed and stops at the first failure, so one log line names the
    // first bad key. Every key passed here is required.
    auto readAll = [&](std::initializer_list<Key> keys) {
        for (const Key& k : keys) {
            if (!ReadValue(file, k.key, k.value, k.cb)) {
                LOG_E("%s", k.failure);
                *pErr = UPDT_ERR_PATCH_VERSION;
                return false;
            }
        }
        return true;
    };
    if (!readAll({{"majorversion", major, sizeof(major), "Fail to read new major version"},
                  {"minorversion", minor, sizeof(minor), "Fail to read new minor version"},
                  {"buildphase", phase, sizeof(phase), "Fail to read new build phase"}}))
        return -1;
    // Read outside readAll because an absent product version must not refuse the patch.
    if (ALIBCFileGetKeyValue(file.c_str(), "productversion", product, sizeof(product), 0) < 0) {
        LOG_E("Fail to read new product version");
        product[0] = '\0';
    }
    if (!readAll({{"buildnumber", build, sizeof(build), "Fail to read new build number"},
                  {"extractsize", extract, sizeof(extract), "Fail to get patch size"},
                  {"packageextractsize", package, sizeof(package), "Fail to get package size"},
                  {"indexdbextractsize", indexdb, sizeof(indexdb), "Fail to get indexdb size"},
                  {"ardohdpackimgextractsize", hdpack, sizeof(hdpack), "Fail to get ardohdpack size"}}))
        return -1;

    CopyText(pInfo->szUnique, sizeof(pInfo->szUnique), unique);
    CopyText(pInfo->szProductVersion, sizeof(pInfo->szProductVersion), product);
    pInfo->major = ToInt32(major);
    pInfo->minor = ToInt32(minor);
    pInfo->buildPhase = ToInt32(phase);
    pInfo->buildNumber = ToInt32(build);
    pInfo->versionNumber = VersionNumber(pInfo->major, pInfo->minor);
    // A size too large saturates (and is refused for room); a negative size
    // is no size at all.
    pInfo->extractSizeKB = strtoll(extract, nullptr, 10);
    pInfo->packageExtractSizeKB = strtoll(package, nullptr, 10);
    pInfo->indexdbExtractSizeKB = strtoll(indexdb, nullptr, 10);
    pInfo->hdpackImgExtractSizeKB = strtoll(hdpack, nullptr, 10);
    // Checked after conversion, so "-5" is refused here although its read succeeded.
    if (pInfo->extractSizeKB < 0 || pInfo->packageExtractSizeKB < 0 || pInfo->indexdbExtractSizeKB < 0 ||
        pInfo->hdpackImgExtractSizeKB < 0) {
        LOG_E("bad extract size of patch in [%s]: %s, %s, %s, %s", file.c_str(), extract, package, indexdb, hdpack);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    if (pInfo->buildNumber == 0 || pInfo->versionNumber <= 99) {
        LOG_E("bad buildnumber or version of patch in [%s]: %s, %s, %s", file.c_str(), build, major, minor);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
