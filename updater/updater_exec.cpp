/*
 * Starts the system's tools without a shell and turns their wait status into plain results, then
 * uses that to mount and unmount the installed system's root partition. UPDTSpawnWait does the
 * starting and waiting for all the other functions here; they differ in how they read its result
 * and what they log. UPDTUmount depends on blNetInstall, so the environment must be detected
 * before it is called.
 */
#include "updater/updater_exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/conf_flags.h"
#include "corelib/log.h"
#include "storage/fs_info.h"
#include "updater/updater_options.h"

extern char** environ;

namespace {
constexpr char kUnit[] = "updater";

// The exit status of a run, or -1 when it did not exit normally.
int ExitStatus(int waitStatus) {
    // A tool killed by a signal has no exit status and counts as -1, like one that never started.
    // A raw status of 256 on Linux comes out as 1.
    if (waitStatus == -1 || !WIFEXITED(waitStatus)) return -1;
    return WEXITSTATUS(waitStatus);
}
}  // namespace

int UPDTSpawnWait(const std::vector<std::string>& argv, const char* szOutFile, bool quiet) {
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the call; the cast only suits the
    // signature of posix_spawn. The vector must not be empty, since args[0] is the program.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (szOutFile)
        posix_spawn_file_actions_addopen(&actions, 1, szOutFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    // The child performs these actions in the order they were added, so with both szOutFile and
    // quiet the file is still created or truncated, but output ends in "/dev/null".
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error number instead of setting errno, so it is stored there for
        // the caller.
        errno = rc;
        return -1;
    }
    int status = 0;
    // A signal may interrupt the wait while the child still runs; only other errors give up.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::string UPDTCommandText(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

int UPDTExecute(const std::vector<std::string>& argv, const char* szOutFile) {
    if (argv.empty() || argv[0].empty()) return -1;
    int status = ExitStatus(UPDTSpawnWait(argv, szOutFile, false));
    if (status != 0) {
        LOG_E("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, UPDTCommandText(argv).c_str(),
              status);
        return -1;
    }
    return 0;
}

int ARDODiskSysDevicePathGet(char* szDevPath, size_t cbDevPath) {
    if (!szDevPath || cbDevPath == 0) {
        LOG_E("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    // RAID is asked first, so a kel model with RAID also gets "/dev/md0".
    if (ALIBCConfSupportRaid())
        snprintf(szDevPath, cbDevPath, "%s", "/dev/md0");
    else if (ALIBCIsKelModel())
        snprintf(szDevPath, cbDevPath, "%s/%sa5", "/dev", "sd");
    else
        snprintf(szDevPath, cbDevPath, "%s/%sa1", "/dev", "sd");
    return 0;
}

int UPDTMountRoot(const char* szDevice) {
    int status = ExitStatus(UPDTSpawnWait({"/bin/mkdir", "-p", UPDT_ROOT_MOUNT}, nullptr, true));
    if (status != 0 && errno != EEXIST) {
        LOG_E("fail to make directory :%s", UPDT_ROOT_MOUNT);
        return status;
    }
    FS_INFO* pInfo = nullptr;
    int found = FSInfoGet(UPDT_ROOT_MOUNT, &pInfo);
    // Only an exact match of the device name counts as mounted; with another device at the mount
    // point the mount below is still tried. The comparison comes before FSInfoFree because it
    // reads pInfo.
    bool mounted = found == 1 && pInfo && szDevice && strcmp(pInfo->szDevice, szDevice) == 0;
    FSInfoFree(pInfo);
    if (mounted) {
        LOG_E("already mounted. dev=%s, path=%s", szDevice, UPDT_ROOT_MOUNT);
        return 0;
    }
    status = ExitStatus(UPDTSpawnWait({"/bin/mount", szDevice ? szDevice : "", UPDT_ROOT_MOUNT}, nullptr, false));
    if (status != 0) {
        LOG_E("mount root partition failed. devPath=%s, path=%s", szDevice ? szDevice : "", UPDT_ROOT_MOUNT);
        return status;
    }
    return 0;
}

int UPDTUmount(const char* szMountPoint) {
    const char* mode = g_updtOpts.blNetInstall ? "-f" : "-R";
    return ExitStatus(UPDTSpawnWait({"/bin/umount", mode, szMountPoint ? szMountPoint : ""}, nullptr, false));
}
