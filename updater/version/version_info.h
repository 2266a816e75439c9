// updater/version: version records (this header), the upgrade rules
// between a system and a patch (upgrade_rule.h), the patch's authentication
// (patch_auth.h), and the -d mode that checks the system on disk
// (disk_check.h).
//
// Version records of an installed system and of a patch.
//
// The installed system is read from a root directory ("/", or "/tmpRoot"
// for a system on disk): "<root>//etc.defaults/ardoinfo.conf" (model
// identity) and "<root>//etc.defaults/VERSION". The patch is read from
// "<patch directory>/VERSION", which adds the unpacked sizes in kilobytes
// (1024 bytes).
//
// Callers zero a record before handing it to its reader; a failed read may
// leave it partly filled. The readers return 0 or -1 and, on failure, set
// the caller's error variable to one of the UPDT_ERR_* codes below, which
// become the exit status.
#pragma once

#include <cstddef>
#include <cstdint>

// Buffers of the values read, terminator included. A longer value makes its
// read fail.
inline constexpr int UPDT_UNIQUE_SIZE = 129;
inline constexpr int UPDT_OS_NAME_SIZE = 9;
inline constexpr int UPDT_VERSION_PART_SIZE = 5;     // majorversion, minorversion
inline constexpr int UPDT_BUILD_PHASE_SIZE = 17;
inline constexpr int UPDT_PRODUCT_VERSION_SIZE = 33;
inline constexpr int UPDT_BUILD_NUMBER_SIZE = 9;
inline constexpr int UPDT_EXTRACT_SIZE_SIZE = 128;

// Error codes of the readers.
enum {
    UPDT_ERR_SYS_VERSION = 6,    // a system version key missing, unreadable or invalid
    UPDT_ERR_PATCH_VERSION = 7,  // the patch VERSION file or one of its keys is bad
    UPDT_ERR_SYS_UNIQUE = 8,     // the system's "unique" cannot be read
    UPDT_ERR_PATCH_UNIQUE = 9,   // the patch's "unique" is missing
};

// The operating system name when the system information file has none.
inline constexpr char UPDT_DEFAULT_OS_NAME[] = "NAOS";

// The installed system.
struct UPDT_SYS_INFO {
    int32_t major;                                  // "majorversion"
    int32_t minor;                                  // "minorversion"
    int32_t versionNumber;                          // major * 100 + minor % 100
    int32_t buildNumber;                            // "buildnumber"
    int32_t buildPhase;                             // "buildphase"
    char szProductVersion[UPDT_PRODUCT_VERSION_SIZE];  // "productversion", may be empty
    char szUnique[UPDT_UNIQUE_SIZE];                // the model identity
    char szOsName[UPDT_OS_NAME_SIZE];               // "os_name", default "NAOS"
};

// A patch.
struct UPDT_PATCH_INFO {
    char szUnique[UPDT_UNIQUE_SIZE];                // the model the patch is built for
    char szProductVersion[UPDT_PRODUCT_VERSION_SIZE];  // may be empty
    int32_t major;
    int32_t minor;
    int32_t buildPhase;
    int32_t buildNumber;
    int32_t versionNumber;                          // major * 100 + minor % 100
    int64_t extractSizeKB;                          // "extractsize": the unpacked root archive
    int64_t packageExtractSizeKB;                   // "packageextractsize"
    int64_t indexdbExtractSizeKB;                   // "indexdbextractsize"
    int64_t hdpackImgExtractSizeKB;                 // "ardohdpackimgextractsize"
};

// The model ("unique") of the installed system under szRoot into a buffer
// of cbUnique bytes; false when it is missing or does not fit.
[[nodiscard]] bool UPDTGetSysUnique(const char* szRoot, char* szUnique, size_t cbUnique);

// Reads the installed system under szRoot. Codes 8 (unique) and 6 (version).
[[nodiscard]] int UPDTGetSysInfo(const char* szRoot, UPDT_SYS_INFO* pInfo, int* pErr);

// Reads the patch in szPatchDir. Codes 7 (file, version or sizes) and 9
// (unique).
[[nodiscard]] int UPDTGetPatchInfo(const char* szPatchDir, UPDT_PATCH_INFO* pInfo, int* pErr);
