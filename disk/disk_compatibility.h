// Drive compatibility databases: for each drive model and firmware revision,
// whether the drive is supported under each operating-system release.
//
// One database per hardware configuration, "/var/lib/disk-compatibility/"
// followed by the container name and "_v7.db":
//   {"disk_compatbility_info": {
//      "<model or extended pattern>": {
//         "<firmware revision>" or "default": {
//            "naos_ver": [tag_1, ..., tag_n],            (ascending)
//            "compatibility_interval": [{"compatibility": "support"}, ...]
//         }}}}
// Interval i covers the releases from tag i-1 (inclusive) to tag i
// (exclusive); there are exactly n + 1 intervals.
//
// A process reads each database file once: the parsed document and the
// compiled model patterns are kept until the file changes (another inode,
// size or modification time).
#pragma once

#include <json-c/json.h>

inline constexpr char ARDO_DISK_COMPAT_DIR[] = "/var/lib/disk-compatibility/";
inline constexpr int ARDO_DISK_COMPAT_PATH_SIZE = 4095;

// Results of ARDODiskCompatibilityGet.
enum {
    ARDO_DISK_COMPAT_UNKNOWN = 0,             // drive data, database or entry unreadable
    ARDO_DISK_COMPAT_SUPPORT = 1,
    ARDO_DISK_COMPAT_UNVERIFIED = 2,          // also: any other word, or no entry for the model
    ARDO_DISK_COMPAT_NOT_SUPPORT = 3,         // a drive of another maker
    ARDO_DISK_COMPAT_DISABLED = 4,            // lookups switched off on this system
    ARDO_DISK_COMPAT_NOT_SUPPORT_MAKER = 5,   // a drive of the maker
};

// Compatibility of drive szDisk (a kernel name such as "sda") with release
// build.nano. Without blForce, answers ARDO_DISK_COMPAT_DISABLED when the
// system does not support the lookup ("support_disk_compatibility").
[[nodiscard]] int ARDODiskCompatibilityGet(const char* szDisk, int buildNumber, int nano, int blForce);

// The lookup behind ARDODiskCompatibilityGet, from drive data already read:
// the database szDbPath, the trimmed model, the firmware revision, the
// release, and whether the drive is the maker's.
[[nodiscard]] int ARDODiskCompatibilityLookup(const char* szDbPath, const char* szModel, const char* szFirmware,
                                              int buildNumber, int nano, int blMaker);

// The database path of the drive's position into szPath (cbPath bytes).
// 0 or -1.
[[nodiscard]] int ARDODiskCompatibilityDbPathGet(const char* szDisk, char* szPath, int cbPath);

// The code (1 support, 2 unverified or any other word, 3 not_support, 0 for
// an entry it tolerates but cannot read) of the release szVersionTag
// ("<build>.<nano>") in a firmware entry. 0 with *pCode set, or -1 for
// missing arguments or an entry whose arrays do not fit together.
[[nodiscard]] int ARDODiskCompatibilityTimelineGet(json_object* pFirmware, const char* szVersionTag, int* pCode);

// Forgets the databases read so far.
void ARDODiskCompatibilityCacheClear();
