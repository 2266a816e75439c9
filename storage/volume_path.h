// Mount points of data volumes: their kind and number, and the volume root
// of a path inside a volume.
#pragma once

// Path kinds (also the location codes of VOL_ROOT). Kinds 1 and 2 are
// internal storage wherever a kind is tested against the mask 3.
enum {
    ARDO_VOL_PATH_INTERNAL = 0x01,   // "/volume<N>"
    ARDO_VOL_PATH_X = 0x02,          // "/volumeX<N>"
    ARDO_VOL_PATH_USB = 0x04,        // "/volumeUSB..."
    ARDO_VOL_PATH_SATA = 0x08,       // "/volumeSATA..."
    ARDO_VOL_PATH_GLUSTER = 0x40,    // "/volumeGluster..."
};

// The root of a path inside a volume.
struct VOL_ROOT {
    char szRootPath[128];
    int location;   // a path kind
};

// Kind and number of a mount point: 1 when recognised, 0 when not, -1 with
// ALIBC_ERR_BAD_PARAMETER on a missing argument. "/volume1" is kind 1 number
// 1, "/volume" kind 1 number 0, "/volume1abc" is not recognised.
[[nodiscard]] int ARDOVolumePathParse(const char* szPath, int* pVolNumber, int* pPathKind);

// The volume root of szPath ("/volume1/share/x" gives "/volume1", kind 1;
// "/volumeUSB1/usbshare1-2/x" gives "/volumeUSB1/usbshare1-2", kind 4).
// 0, or -1 when no form matches (or ALIBC_ERR_BAD_PARAMETER).
[[nodiscard]] int ARDOVolumeRootPathParse(const char* szPath, VOL_ROOT* pRoot);
