/*
 * Turns the command line into an option record in one pass and hands that record to the modes as a
 * run context. The eMMC flag must be set before the reset, which keeps it, because the parse
 * consults it for -g. Text goes into fixed buffers through one truncating copy, and options that
 * share a buffer overwrite one another, so their order on the line matters. The volume can also be
 * worked out alone, by a throwaway parse of a copy of the line.
 */
#include "updater/cli/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "corelib/file_key_value.h"

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "updater";

// A colon marks an option that takes a word; only in those cases of the parse does optarg point to
// text.
constexpr char kOptString[] = "hgxspv:ir:d:a:f:b:k:l:";

constexpr const char* kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to ArdoUpgrade.tar, default to mv hda1.tgz to ArdoUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

// The build year, from the compiler's "Mmm dd yyyy".
const char* BuildYear() { return &__DATE__[7]; }

// -f and -b: "-fdir" alone leaves no second word.
void RecordPatchDir(int argc, char* argv[], UPDT_RUN_OPTIONS& o) {
    UPDTCopyText(o.szPatchDir, sizeof(o.szPatchDir), argc > 2 ? argv[2] : "");
}
}  // namespace

// The result is terminated even when cut: with cbDst 4, "/tmp" is stored as "/tm". A null source
// empties the buffer.
void UPDTCopyText(char* szDst, size_t cbDst, const char* szSrc) {
    if (!szDst || cbDst == 0) return;
    snprintf(szDst, cbDst, "%s", szSrc ? szSrc : "");
}

void UPDTPrintUsage() {
    printf("NAOS update engine, (c) %s, for NAS appliances of the maker\n", BuildYear());
    for (const char* line : kUsage) printf("%s\n", line);
    fflush(stdout);
}

void UPDTResetOptions(UPDT_RUN_OPTIONS* pOpts) {
    // Kept aside because the next assignment zeroes the whole record; the caller must have set the
    // flag by now.
    int blEmmcBoot = pOpts->blEmmcBoot;
    *pOpts = {};
    pOpts->blEmmcBoot = blEmmcBoot;
    UPDTCopyText(pOpts->szVolume, sizeof(pOpts->szVolume), UPDT_DEFAULT_VOLUME);
    UPDTCopyText(pOpts->szLang, sizeof(pOpts->szLang), UPDT_DEFAULT_LANG);
}

UPDT_PARSE_END UPDTParseOptions(int argc, char* argv[], UPDT_RUN_OPTIONS* pOpts) {
    UPDT_RUN_OPTIONS& o = *pOpts;
    optind = 0;  // a full restart of the parser
    for (int c; (c = getopt(argc, argv, kOptString)) != -1;) {
        switch (c) {
        case 'h':
            return UPDT_PARSE_HELP;
        case 'g':
            o.blGroup = 1;
            // Overrides only a volume given earlier: on eMMC boot "-v /volume2 -g" ends with
            // "/tmp", while "-g -v /volume2" ends with "/volume2".
            if (o.blEmmcBoot) UPDTCopyText(o.szVolume, sizeof(o.szVolume), "/tmp");
            break;
        case 'x':
            o.blDecompress = 1;
            break;
        case 's':
            o.blFinalLetterS = 1;
            break;
        case 'p':
            o.blPreCheck = 1;
            UPDTCopyText(o.szProgPath, sizeof(o.szProgPath), argc > 0 ? argv[0] : "");
            break;
        case 'v':
            UPDTCopyText(o.szVolume, sizeof(o.szVolume), optarg);
            break;
        case 'i':
            o.blRecoveryCopy = 1;
            break;
        case 'r':
            UPDTCopyText(o.szVolume, sizeof(o.szVolume), optarg);
            o.blSmallUpdate = 1;
            break;
        case 'd':
            UPDTCopyText(o.szVolume, sizeof(o.szVolume), optarg);
            o.blDiskCheck = 1;
            break;
        case 'a':
            UPDTCopyText(o.szRecoverRoot, sizeof(o.szRecoverRoot), optarg);
            o.blRecoverCheck = 1;
            break;
        case 'f':
            RecordPatchDir(argc, argv, o);
            // Later options are not read: in "-f DIR -v /volume2" the volume stays at its default,
            // "/volume1".
            return UPDT_PARSE_FACTORY;
        case 'b':
            RecordPatchDir(argc, argv, o);
            return UPDT_PARSE_BIOS;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                o.blPreHook = 1;
            } else if (strcmp(optarg, "post") == 0) {
                o.blPostHook = 1;
            } else {
                LOG_E("updater: invalid option for -k [pre/post]");
                return UPDT_PARSE_INVALID;
            }
            break;
        case 'l':
            if (optarg[0] != '\0') UPDTCopyText(o.szLang, sizeof(o.szLang), optarg);
            break;
        // getopt answers '?' both for an unknown letter and for a missing word. What earlier
        // options set stays in the record.
        default:
            LOG_E("updater: invalid option [%c]", c);
            return UPDT_PARSE_INVALID;
        }
    }
    return UPDT_PARSE_MODE;
}

std::string UPDTVolumeOfCommandLine(int argc, char* const argv[]) {
    UPDT_RUN_OPTIONS opts{};
    opts.blEmmcBoot = ALIBCConfIsYes("support_emmc_boot") != 0;
    UPDTResetOptions(&opts);
    // The parser may reorder the words it is given: a copy.
    std::vector<char*> words(argv, argv + argc);
    // Keeps the form of main's argv, where a null pointer follows the last word; argc does not
    // count it.
    words.push_back(nullptr);
    int quiet = opterr;
    // Silences getopt's own messages during this trial parse. Its result is dropped, so a bad line
    // still yields the volume reached before the bad option.
    opterr = 0;
    (void)UPDTParseOptions(argc, words.data(), &opts);
    opterr = quiet;
    return opts.szVolume;
}

// Leaves netInstall alone: UPDTDetectEnvironment sets it later, and only for the modes that do not
// end the parse.
UPDT_RUN_CONTEXT UPDTMakeRunContext(const UPDT_RUN_OPTIONS& opts, const char* szProgram) {
    UPDT_RUN_CONTEXT ctx;
    ctx.program = szProgram ? szProgram : "";
    ctx.patchDir = opts.szPatchDir;
    ctx.volume = opts.szVolume;
    ctx.lang = opts.szLang;
    ctx.progPath = opts.szProgPath;
    ctx.recoverRoot = opts.szRecoverRoot;
    ctx.group = opts.blGroup != 0;
    ctx.smallUpdate = opts.blSmallUpdate != 0;
    ctx.decompress = opts.blDecompress != 0;
    ctx.recoveryCopy = opts.blRecoveryCopy != 0;
    ctx.finalLetterS = opts.blFinalLetterS != 0;
    ctx.emmcBoot = opts.blEmmcBoot != 0;
    return ctx;
}
