#include "updater/common/exec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/log.h"
#include "corelib/proc_spawn.h"

namespace {
constexpr char kUnit[] = "updater";

// The exit status of a run, or -1 when it did not exit normally.
int ExitStatus(int waitStatus) {
    if (waitStatus == -1 || !WIFEXITED(waitStatus)) return -1;
    return WEXITSTATUS(waitStatus);
}
}  // namespace

int UPDTSpawnWait(const std::vector<std::string>& argv, const char* szOutFile, bool quiet) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SpawnOptions opts;   // no preparations: the tools inherit the environment
    if (szOutFile) opts.stdoutTo = SpawnRedirect::ToFile(szOutFile);
    if (quiet) opts.stdoutTo = opts.stderrTo = SpawnRedirect::ToNull();
    SpawnedChild child = ALIBCSpawn(args[0], args.data(), opts);
    if (!child.Started()) return -1;
    int status = child.Wait();
    // A program that could not be started is no run of it.
    return child.StartFailed() ? -1 : status;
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
