/*
 * Turns the command line into g_updtOpts, which the run modes read later. UPDTResetOptions must
 * come before UPDTParseOptions, since parsing only overwrites what an option names. Most options
 * just set a field and let the loop go on, while -h, -f, -b and invalid input end the run from
 * inside the loop with a status. Words are handled in order, so a later option can replace the
 * volume an earlier one set.
 */
#include "updater/updater_options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/log.h"
#include "updater/mode_factory_update.h"
#include "updater/updater_log.h"

UPDT_RUN_OPTIONS g_updtOpts = {};

namespace {
constexpr char kUnit[] = "updater";

constexpr char kOptString[] = "hgxspv:ir:d:a:f:b:k:l:";

// Status of a directory given to -f or -b that cannot be entered.
constexpr int kStatusChdir = 3;
// Progress value of an invalid command line (letter A).
constexpr int kProgressBadCommandLine = -21;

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

void PrintUsage() {
    printf("NAOS update engine, (c) %s, for NAS appliances of the maker\n", BuildYear());
    for (const char* line : kUsage) printf("%s\n", line);
    fflush(stdout);
}

int InvalidCommandLine() {
    UPDTSetProgress('A', kProgressBadCommandLine);
    return -1;
}

// -f and -b take the patch directory from the second word after the
// program's name (the word after the option when it comes first) and enter
// it. 0, or the exit status of the run.
int EnterPatchDir(int argc, char* argv[]) {
    // "-fdir" alone leaves no second word: nothing to enter.
    UPDTCopyText(g_updtOpts.szPatchDir, sizeof(g_updtOpts.szPatchDir), argc > 2 ? argv[2] : "");
    // The change of directory holds for the whole process, so what runs after it finds the patch
    // as its working directory. An empty path fails here too and gives status 3.
    if (chdir(g_updtOpts.szPatchDir) != 0) {
        int err = errno;
        LOG_E("fail to chdir, errno = %d, %s", err, strerror(err));
        return kStatusChdir;
    }
    return 0;
}
}  // namespace

void UPDTCopyText(char* szDst, size_t cbDst, const char* szSrc) {
    if (!szDst || cbDst == 0) return;
    // The "%s" format keeps percent signs in the text from being read as conversions. snprintf
    // always ends the result with a null: a volume of 40 characters is cut to 31.
    snprintf(szDst, cbDst, "%s", szSrc ? szSrc : "");
}

void UPDTResetOptions() {
    // Saved across the reset because it comes from the system configuration, not the command line,
    // and is read before the reset.
    int blEmmcBoot = g_updtOpts.blEmmcBoot;
    g_updtOpts = {};
    g_updtOpts.blEmmcBoot = blEmmcBoot;
    UPDTCopyText(g_updtOpts.szVolume, sizeof(g_updtOpts.szVolume), UPDT_DEFAULT_VOLUME);
    UPDTCopyText(g_updtOpts.szLang, sizeof(g_updtOpts.szLang), UPDT_DEFAULT_LANG);
}

int UPDTParseOptions(int argc, char* argv[], int* pStatus) {
    UPDT_RUN_OPTIONS& o = g_updtOpts;
    int status = 0;
    // Zero, unlike the usual 1, makes the GNU getopt also drop its internal position within a
    // word.
    optind = 0;  // a full restart of the parser
    for (int c; (c = getopt(argc, argv, kOptString)) != -1;) {
        switch (c) {
        case 'h':
            PrintUsage();
            *pStatus = 0;
            return 1;
        case 'g':
            o.blGroup = 1;
            // On eMMC boot the place of -g matters: "-g -v /volume2" ends with "/volume2", "-v
            // /volume2 -g" with "/tmp".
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
            // Shares the volume field with -v and -d; the flag set next is what marks the small
            // update.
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
            // Options after -f are not parsed, as the run ends here; those before it are already
            // stored. The factory update starts only once the directory was entered.
            status = EnterPatchDir(argc, argv);
            *pStatus = status != 0 ? status : UPDTRunFactoryUpdate();
            return 1;
        case 'b':
            status = EnterPatchDir(argc, argv);
            // Nothing is flashed; the status still tells whether the directory could be entered.
            if (status == 0) LOG_E("Skip BIOS upgrade with this platform.");
            *pStatus = status;
            return 1;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                // The two hook flags are independent, so -k given twice can set both; the run mode
                // choice then decides.
                o.blPreHook = 1;
            } else if (strcmp(optarg, "post") == 0) {
                o.blPostHook = 1;
            } else {
                LOG_E("updater: invalid option for -k [pre/post]");
                *pStatus = InvalidCommandLine();
                return 1;
            }
            break;
        case 'l':
            // An empty word keeps the language set so far, "enu" at first.
            if (optarg[0] != '\0') UPDTCopyText(o.szLang, sizeof(o.szLang), optarg);
            break;
        // getopt returns '?' both for an unknown letter and for a missing argument, so both end
        // here with -1.
        default:
            LOG_E("updater: invalid option [%c]", c);
            *pStatus = InvalidCommandLine();
            return 1;
        }
    }
    return 0;
}
