// File-system information of mount points, from the mount table and statfs.
#pragma once

#include <cstdint>

#include "corelib/sz_list.h"

// File-system type codes.
enum {
    ARDO_FS_FAT = 0,
    ARDO_FS_EXT3 = 1,          // ext2/ext3, and tmpfs
    ARDO_FS_EXT4 = 2,
    ARDO_FS_BTRFS = 3,
    ARDO_FS_NTFS = 5,
    ARDO_FS_CIFS = 6,
    ARDO_FS_HFSPLUS = 7,
    ARDO_FS_ISO9660 = 8,
    ARDO_FS_UDF = 9,
    ARDO_FS_GLUSTERFS = 10,
    ARDO_FS_UBIFS = 11,
    ARDO_FS_GVFS = 12,
    ARDO_FS_AUFS = 13,
    ARDO_FS_NFS = 14,
    ARDO_FS_EXFAT = 18,
    ARDO_FS_BKPVFS = 20,       // backup virtual file system
    ARDO_FS_DEDUP = 22,        // deduplicating file system
};

// Access modes of FS_INFO.
enum { ARDO_FS_ACCESS_RW = 1, ARDO_FS_ACCESS_RO = 2 };

struct FS_INFO {
    char szPath[256];        // the path asked for (a mount point)
    char szDevice[256];      // the mounted device
    uint64_t availBytes;     // available to unprivileged users
    uint64_t totalBytes;
    int accessMode;          // ARDO_FS_ACCESS_*
    int fsType;              // ARDO_FS_*
    uint64_t freeInodes;
    uint64_t totalInodes;
};

// Selects mount points for ARDOFSPathEnum.
enum { ARDO_FS_PATH_RW = 1, ARDO_FS_PATH_RO = 2 };
struct FS_PATH_FILTER {
    const char* szPrefix;    // may be null
    int flags;               // ARDO_FS_PATH_*; 0 selects both
};

// Code of a mount-table type name, or -1 when the name does not tell.
[[nodiscard]] int ARDOFSTypeByName(const char* szType);
// Code of a statfs magic number, or -1 when it is not a known one.
[[nodiscard]] int ARDOFSTypeByMagic(uint64_t magic);

// One slot per entry of pList in *prgpFSInfo: the FS_INFO of the first mount
// entry whose directory equals the entry, or null (not a mount point, statfs
// failed, or a type outside the table). Returns the number of filled slots,
// or -1 with the output null. The caller frees each slot with FSInfoFree and
// the array with free().
[[nodiscard]] int FSInfoGetAll(const SzList* pList, FS_INFO*** prgpFSInfo);

// The same for one path: 1 with *ppInfo set, 0 (and null) when szPath is not
// a mount point, -1 on failure.
[[nodiscard]] int FSInfoGet(const char* szPath, FS_INFO** ppInfo);

void FSInfoFree(FS_INFO* pInfo);

// Appends the mount points that pass pFilter (null: all) to *ppList, in
// mount-table order, "aufs" mounts left out. 0 or -1.
[[nodiscard]] int ARDOFSPathEnum(const FS_PATH_FILTER* pFilter, SzList** ppList);

// Bytes available to unprivileged users on the file system of szPath; 0 on
// any failure.
[[nodiscard]] uint64_t ARDOFSGetFSAvailSize(const char* szPath);
