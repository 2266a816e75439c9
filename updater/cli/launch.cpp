#include "updater/cli/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/log.h"
#include "corelib/unique_fd.h"
#include "updater/cli/options.h"
#include "updater/common/patch_dir.h"
#include "updater/common/update_log.h"
#include "updater/version/patch_auth.h"

namespace {
constexpr char kUnit[] = "updater";

constexpr char kProgramName[] = "updater";

int Usage(const char* szMode) {
    LOG_E("Bad parameters for %s", szMode);
    fprintf(stderr, "usage: updater --verify PATCHDIR | updater --launch PATCHDIR [ARGS...]\n");
    return -1;
}

// The directory must be one that can be entered; its status is the one a
// full update gives for it.
int CheckDirectory(const char* szDir) {
    UniqueFd fd(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        LOG_E("fail to chdir, errno = %d, %s", err, strerror(err));
        return UPDT_STATUS_NO_PATCH_DIR;
    }
    return 0;
}

int Verify(const char* szDir) {
    if (int status = CheckDirectory(szDir)) return status;
    UPDT_PATCH_AUTH auth;
    int status = UPDTAuthenticatePatch(szDir, UPDT_DEFAULT_VOLUME, &auth, false);
    if (status != 0) fprintf(stderr, "updater: patch refused: %s\n", auth.reason.c_str());
    return status;
}

int Launch(int argc, char* argv[]) {
    const char* szDir = argv[2];
    if (int status = CheckDirectory(szDir)) {
        UPDTSetProgress('A', -status);
        return status;
    }
    std::string program = std::string(szDir) + "/" + kProgramName;
    // The patch's program sees the command line it would have had when
    // started by its path.
    std::vector<char*> args;
    args.push_back(program.data());
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);

    // What an earlier run staged is looked for on the volume the launched
    // run will use.
    std::string volume = UPDTVolumeOfCommandLine(static_cast<int>(args.size()) - 1, args.data());
    UPDT_PATCH_AUTH auth;
    if (int status = UPDTAuthenticatePatch(szDir, volume, &auth, true, kProgramName)) {
        UPDTSetProgress('A', -status);
        return status;
    }
    if (!auth.verified) {
        execv(program.c_str(), args.data());
        LOG_E("Fail to execute %s, errno=%m", program.c_str());
        return -1;
    }
    fexecve(auth.program.Get(), args.data(), environ);
    LOG_E("Fail to execute the verified copy of %s, errno=%m", program.c_str());
    return -1;
}
}  // namespace

std::optional<int> UPDTRunLaunchModes(int argc, char* argv[]) {
    if (argc < 2) return std::nullopt;
    if (strcmp(argv[1], UPDT_VERIFY_MODE) == 0) return argc == 3 ? Verify(argv[2]) : Usage(UPDT_VERIFY_MODE);
    if (strcmp(argv[1], UPDT_LAUNCH_MODE) == 0) return argc >= 3 ? Launch(argc, argv) : Usage(UPDT_LAUNCH_MODE);
    return std::nullopt;
}
