// Mounted data volumes, from the volume table and the mount table.
#pragma once

#include <cstdint>

#include "storage/volume_tab.h"

// Error code recorded when the volume nodes cannot be built.
enum { ARDO_ERR_VOLUME_INFO = 0x8300 };

// Options of the volume lists.
enum {
    ARDO_VOL_OPT_WITH_GLUSTER_BRICK = 0x1,   // keep volumes holding a cluster brick
    ARDO_VOL_OPT_WITH_HIDDEN = 0x2,          // keep volumes whose attribute has bit 2
};

struct VOL_INFO {
    int volNumber;           // from the mount point
    int pathKind;            // ARDO_VOL_PATH_* of the mount point
    int containerType;       // from the table row
    int fsType;              // ARDO_FS_*, or -1 when not mounted
    char szDevPath[32];
    int isMounted;
    char szMountPoint[32];
    uint64_t availBytes;     // available to unprivileged users (0 when not mounted)
    uint64_t totalBytes;
    int isWritable;          // mounted, not crashed, and read-write
    VOL_INFO* pNext;
};

// The mounted volumes whose location matches locationBits (0 means 1): bits 1
// and 2 give the volumes inside the system and on expansion units (sorted by
// number), bits 4 and 8 append the USB and eSATA volumes. onlyFirst keeps one
// volume of each part. Never fails: what could be built is returned.
[[nodiscard]] VOL_INFO* ARDOMountVolAllEnum(int onlyFirst, int locationBits, int options);

// The volumes inside the system and on expansion units, sorted by number. The
// error state is cleared on success.
[[nodiscard]] VOL_INFO* ARDOMountVolInfoEnum(int onlyFirst, int options);

// Appends one node per accepted row to *ppList. 0, or -1 (nothing appended)
// when a node cannot be allocated or a mount point is not a volume path.
[[nodiscard]] int ARDOVolInfoListBuild(VOL_INFO** ppList, const VOL_TAB_ROW* pRows, int onlyFirst, int options);

// The list sorted by volNumber, ascending.
[[nodiscard]] VOL_INFO* ARDOVolInfoListSort(VOL_INFO* pList);

void ARDOVolInfoListFree(VOL_INFO* pList);
