// The command line of a run: the run options record, its parse and the usage
// text. The dispatch turns the parsed record into the run context once.
#pragma once

#include <cstddef>
#include <string>

#include "updater/common/run_context.h"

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
};

// Where the parse stopped: at the end of the command line (a run mode is to
// be chosen), or at an option that ends the run by itself.
enum UPDT_PARSE_END {
    UPDT_PARSE_MODE = 0,
    UPDT_PARSE_HELP,      // -h
    UPDT_PARSE_FACTORY,   // -f: the patch directory is recorded
    UPDT_PARSE_BIOS,      // -b: the patch directory is recorded
    UPDT_PARSE_INVALID,   // logged by the parse
};

// Copies szSrc into a buffer of cbDst bytes, cut at cbDst - 1 characters.
void UPDTCopyText(char* szDst, size_t cbDst, const char* szSrc);

// Sets the defaults: volume "/volume1", language "enu", everything else
// empty or off (the eMMC flag is kept).
void UPDTResetOptions(UPDT_RUN_OPTIONS* pOpts);

// Parses the command line in order with "hgxspv:ir:d:a:f:b:k:l:" into
// *pOpts, up to the first option that ends the run by itself. -f and -b
// record the second word after the program's name (the word after the
// option when it comes first) as the patch directory.
UPDT_PARSE_END UPDTParseOptions(int argc, char* argv[], UPDT_RUN_OPTIONS* pOpts);

// The volume that the command line argv (argv[0] the program) gives a run,
// parsed as UPDTParseOptions does, without a word on standard error: the
// launch looks there for what an earlier run of the patch staged.
std::string UPDTVolumeOfCommandLine(int argc, char* const argv[]);

// The context of the parsed options; szProgram is the first command-line word.
UPDT_RUN_CONTEXT UPDTMakeRunContext(const UPDT_RUN_OPTIONS& opts, const char* szProgram);

// The usage text on standard output (-h).
void UPDTPrintUsage();
