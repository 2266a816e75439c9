// Drive facts the kernel publishes for each block device under
// "/sys/block/<disk>": model, firmware revision, serial number, vendor, and
// where the drive sits (a bay of the system, an expansion unit, an on-board
// M.2 slot or an M.2 adapter card, USB, eSATA).
//
// Attributes read, relative to "/sys/block/<disk>/device/":
//  - "model", "vendor", "rev" (firmware revision), "serial" or the unit
//    serial number page "vpd_pg80"; NVMe drives publish "firmware_rev" and no
//    "vendor" (the vendor is then the first word of the model);
//  - the appliance kernel's own: "ardo_location" (one word: "internal",
//    "eunit", "m2", "m2_card", "usb", "esata", "remote"), "ardo_eunit_index"
//    and "ardo_eunit_name" for a drive in an expansion unit, "ardo_m2_card"
//    (the adapter card's model name) for a drive on an adapter card.
// Without "ardo_location" the place follows from the kernel name: "usb*" and
// devices behind a USB bus are USB, "nvme*" on-board M.2, "sd*", "sata*",
// "sas*", "hd*" and "vd*" bays of the system; other block devices (loop, ram,
// md, dm, ...) are no drives.
//
// Disk names are plain kernel names: a name holding "/" or being "." or ".."
// is refused, so a name can never lead outside "/sys/block".
//
// Failures are recorded in the error state (corelib/error_log_set.h).
#pragma once

#include "corelib/sz_list.h"

// Buffer size of the model, firmware revision, serial and vendor texts.
inline constexpr int ARDO_DISK_INFO_SIZE = 64;
// Buffer size of an expansion unit's name.
inline constexpr int ARDO_DISK_HOST_SIZE = 64;

// Where a drive sits: the type bits of ARDODiskEnum.
enum : unsigned int {
    ARDO_DISK_TYPE_INTERNAL = 0x01,   // a bay of the system
    ARDO_DISK_TYPE_EUNIT = 0x02,      // a bay of an expansion unit
    ARDO_DISK_TYPE_USB = 0x04,
    ARDO_DISK_TYPE_ESATA = 0x08,
    ARDO_DISK_TYPE_REMOTE = 0x10,     // a remote or virtual disk
    ARDO_DISK_TYPE_M2 = 0x20,         // an on-board M.2 slot
    ARDO_DISK_TYPE_M2_CARD = 0x80,    // an M.2 adapter card
};

// Every place the maker's drives can sit in: the system's bays, expansion
// units, on-board M.2 slots and M.2 adapter cards.
inline constexpr unsigned int ARDO_DISK_TYPE_BUNDLE_MASK = 0xA3;

// M.2 adapter card model ids of ARDOM2AdapterCardModelGet: 0 to 3 are the
// cards of the platform's table, then these two.
inline constexpr int ARDO_M2_CARD_ONBOARD = 4;   // an on-board M.2 slot
inline constexpr int ARDO_M2_CARD_NONE = 5;      // not on a card, or not recognised

// The first line of "/sys/block/<szDisk>/<szAttr>", newline removed, blanks
// trimmed, cut to cbBuf - 1 bytes. Returns its length, or -1
// (ALIBC_ERR_BAD_PARAMETER for a bad name, ALIBC_ERR_OPEN/ALIBC_ERR_READ).
[[nodiscard]] int ARDODiskSysAttrGet(const char* szDisk, const char* szAttr, char* szBuf, int cbBuf);

// The model from "/sys/block/<szDisk>/device/model". 0 or -1.
[[nodiscard]] int ARDODiskModelGet(const char* szDisk, char* szModel, int cbModel);
// The firmware revision and the serial number (empty when the drive reports
// none). 0, or -1 when the firmware revision cannot be read.
[[nodiscard]] int ARDODiskFirmwareSerialGet(const char* szDisk, char* szFirmware, int cbFirmware, char* szSerial,
                                            int cbSerial);
// The vendor name. 0 or -1.
[[nodiscard]] int ARDODiskVendorGet(const char* szDisk, char* szVendor, int cbVendor);

// 1 when the drive's vendor name contains a match of "Ardentis" (extended,
// case-sensitive), 0 when not, -1 on a missing name or an unreadable vendor.
[[nodiscard]] int ARDODiskIsArdentis(const char* szDisk);

// 1 when szPattern (compiled with cflags) matches szText (with eflags);
// with blWhole the match must cover the whole text. 0 when not, -1 when the
// pattern does not compile or an argument is missing.
[[nodiscard]] int ARDODiskRegexMatch(const char* szText, const char* szPattern, int cflags, int eflags,
                                     int blWhole);

// The ARDO_DISK_TYPE_* bit of a drive, or 0 for a block device that is no
// drive (or a bad name).
[[nodiscard]] unsigned int ARDODiskTypeGet(const char* szDisk);

// Pushes the names of the drives whose type has a bit of uTypeMask, in name
// order. Returns their number, or -1.
[[nodiscard]] int ARDODiskEnum(SzList** ppList, unsigned int uTypeMask);

// The card model id of the drive's position: 0 to 3 for a card of the
// platform's table, ARDO_M2_CARD_ONBOARD, or ARDO_M2_CARD_NONE.
[[nodiscard]] int ARDOM2AdapterCardModelGet(const char* szDisk);
// The model name of card id 0 to 3, else null.
const char* ARDOM2AdapterCardModelName(int cardId);

// The name of the expansion unit the drive sits in ("Enclosure-<index>" when
// the unit's name cannot be read), or an empty text for a drive elsewhere.
// 0, or -1 on bad arguments.
[[nodiscard]] int ARDODiskLocateHostGet(const char* szDisk, char* szHost, int cbHost);

// The maker's own drives: every drive of ARDO_DISK_TYPE_BUNDLE_MASK except
// devices whose name contains "sysd", kept when ARDODiskIsArdentis answers 1.
// iKind 3 is every such place (1: the system only, 2: expansion units only).
// Replaces *ppList (freed first) with a new list of their names and returns
// their number, or -1.
[[nodiscard]] int ARDODriveBundleDiskEnum(SzList** ppList, int iKind);
