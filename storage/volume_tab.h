// The storage manager's volume table "/run/ardostorage/volumetab": one known
// volume per line, six fields separated by blanks (device path, mount point,
// status, task, location, container type).
#pragma once

// Error code recorded for an unreadable table or a row with a bad location.
enum { ARDO_ERR_VOLUME_TABLE = 0xF100 };

// Row status.
enum { ARDO_VOL_STATUS_NORMAL = 1, ARDO_VOL_STATUS_CRASHED = 2, ARDO_VOL_STATUS_NOT_SUPPORT = 3 };
// Row task.
enum { ARDO_VOL_TASK_NONE = 1, ARDO_VOL_TASK_BUILDING = 2 };
// Location bits: 3 selects inside the system and expansion units, 12 USB and eSATA.
enum {
    ARDO_VOL_LOC_INTERNAL = 0x1,   // "loc-internal"
    ARDO_VOL_LOC_EUNIT = 0x2,      // "loc-eunit"
    ARDO_VOL_LOC_USB = 0x4,        // "loc-usb"
    ARDO_VOL_LOC_ESATA = 0x8,      // "loc-esata"
};
// Container types.
enum {
    ARDO_VOL_CNR_CROSS = 1,      // "cnr-cross"
    ARDO_VOL_CNR_INTERNAL = 2,   // "cnr-internal"
    ARDO_VOL_CNR_EUNIT = 4,      // "cnr-eunit"
    ARDO_VOL_CNR_OTHER = 8,
};

struct VOL_TAB_ROW {
    char szDevPath[128];
    char szMountPoint[128];
    int status;          // ARDO_VOL_STATUS_*
    int task;            // ARDO_VOL_TASK_*
    int location;        // ARDO_VOL_LOC_*
    int containerType;   // ARDO_VOL_CNR_*
    VOL_TAB_ROW* pNext;
};

// Answers of a row filter.
enum {
    ARDO_VOL_TAB_KEEP = 0,   // keep the row and continue
    ARDO_VOL_TAB_DROP = 1,   // drop the row
    ARDO_VOL_TAB_STOP = 2,   // keep the row and stop reading
    ARDO_VOL_TAB_ABORT = 3,  // fail the whole reading
};
using VOL_TAB_FILTER = int (*)(const VOL_TAB_ROW* pRow, void* pUser);

// Reads the table. The kept rows (possibly none) go to *ppRows, the last kept
// line of the file first. No table file: 0 with *ppRows untouched. Lines with
// a field count other than 6 or an unknown location are skipped. -1 on a
// missing argument, an unreadable table or a filter's abort.
[[nodiscard]] int ARDOVolumeTableEnum(VOL_TAB_ROW** ppRows, VOL_TAB_FILTER pfnFilter, void* pUser);

void ARDOVolumeTableFree(VOL_TAB_ROW* pRows);
