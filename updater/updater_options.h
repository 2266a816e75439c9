// The run options: set once at the start of a run from the command line and
// the environment, read by every run mode.
#pragma once

#include <cstddef>

// Widths of the option buffers; a longer text is cut to the width less one.
inline constexpr size_t UPDT_VOLUME_SIZE = 32;
inline constexpr size_t UPDT_LANG_SIZE = 8;
inline constexpr size_t UPDT_PROG_PATH_SIZE = 1024;
inline constexpr size_t UPDT_RECOVER_ROOT_SIZE = 32;
inline constexpr size_t UPDT_PATCH_DIR_SIZE = 256;

inline constexpr char UPDT_DEFAULT_VOLUME[] = "/volume1";
inline constexpr char UPDT_DEFAULT_LANG[] = "enu";

struct UPDT_RUN_OPTIONS {
    char szVolume[UPDT_VOLUME_SIZE];            // -v, -r, -d (last wins); "/tmp" by -g on eMMC boot
    char szLang[UPDT_LANG_SIZE];                // -l with a non-empty word
    char szProgPath[UPDT_PROG_PATH_SIZE];       // -p: the program's own path
    char szRecoverRoot[UPDT_RECOVER_ROOT_SIZE]; // -a
    char szPatchDir[UPDT_PATCH_DIR_SIZE];       // -f, -b, the full update
    int blGroup;          // -g: group update
    int blSmallUpdate;    // -r
    int blDiskCheck;      // -d
    int blRecoverCheck;   // -a
    int blPreCheck;       // -p
    int blPreHook;        // -k pre
    int blPostHook;       // -k post
    int blFinalLetterS;   // -s: the last progress record uses S instead of R
    int blDecompress;     // -x: the root archive is always decompressed
    int blRecoveryCopy;   // -i: recovery copy also in a small update
    int blEmmcBoot;       // the system supports eMMC boot ("support_emmc_boot")
    int blNetInstall;     // running from the installer: "/initrd" is absent
};

// The process-wide run options.
extern UPDT_RUN_OPTIONS g_updtOpts;

// Copies szSrc into a buffer of cbDst bytes, cut at cbDst - 1 characters.
void UPDTCopyText(char* szDst, size_t cbDst, const char* szSrc);

// Sets the defaults: volume "/volume1", language "enu", everything else
// empty or off (the eMMC flag is kept).
void UPDTResetOptions();

// Parses the command line in order with "hgxspv:ir:d:a:f:b:k:l:". Returns 0
// when a run mode is to be chosen next, or 1 when the run ends here (-h,
// -f, -b, an invalid command line) with its exit status in *pStatus.
int UPDTParseOptions(int argc, char* argv[], int* pStatus);
