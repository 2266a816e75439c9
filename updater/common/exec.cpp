#include "updater/common/exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/log.h"

extern char** environ;

namespace {
constexpr char kUnit[] = "updater";

// The exit status of a run, or -1 when it did not exit normally.
int ExitStatus(int waitStatus) {
    if (waitStatus == -1 || !WIFEXITED(waitStatus)) return -1;
    return WEXITSTATUS(waitStatus);
}
}  // namespace

int UPDTSpawnWait(const std::vector<std::string>& argv, const char* szOutFile, bool quiet) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (szOutFile)
        posix_spawn_file_actions_addopen(&actions, 1, szOutFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = 0;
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
