/*
 * Runs programs through ALIBCSpawn and reduces the outcome to one int. The waiting calls meet in
 * StartAndWait, which returns the exit status, or -1 for a failed fork or wait or a death by
 * signal; its callers decide which of these to record as an error. A detached start is judged only
 * by whether the program got going.
 */
#include "corelib/proc_exec.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <new>
#include <vector>

#include "corelib/log.h"
#include "corelib/proc_spawn.h"

namespace {
constexpr char kUnit[] = "proc_exec";

// Logs a start that failed in the child (the child ends with 255).
void LogStartFailure(const SpawnedChild& child, const char* szPath) {
    if (!child.StartFailed())
        return;
    // The %m in the messages prints the text for errno, so the child's error has to be put there
    // first.
    errno = child.StartErrno();
    // A detached child reports this stage when its own second fork fails.
    if (child.StartStage() == proc_detail::kStageFork)
        LOG_E("Failed to fork(). errno=[%d/%m]", child.StartErrno());
    else
        LOG_E("Failed to exec [%s]. errno=[%d/%m]", szPath, child.StartErrno());
}

enum class WaitFailure { EchildIsZero, AlwaysFails };

// Starts the program with flags and waits for it. -1 for a failed fork, a
// failed wait or a death by signal; *waitFailed tells a failed wait apart.
int StartAndWait(const char* szPath, char* const* argv, unsigned int flags, WaitFailure mode,
                 bool* waitFailed) {
    // Held from before the start until after the wait, because under SA_NOCLDWAIT the kernel
    // discards a child's status when it ends.
    proc_detail::NoCldWaitLift lift;
    SpawnOptions opts;
    opts.flags = flags;
    SpawnedChild child = ALIBCSpawn(szPath, argv, opts);
    if (!child.Started())
        return -1;
    LogStartFailure(child, szPath);
    int status = child.Wait();
    if (status == -1) {
        // ECHILD means there is no child left to collect, so the real status is unknown; this mode
        // reports it as 0.
        if (errno == ECHILD && mode == WaitFailure::EchildIsZero)
            return 0;
        *waitFailed = true;
        return -1;
    }
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

int ALIBCExecl(const char* szPath, unsigned int flags, ...) {
    if (!szPath) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::vector<char*> argv;
    try {
        argv.push_back(const_cast<char*>(szPath));
        va_list ap;
        va_start(ap, flags);
        while (const char* arg = va_arg(ap, const char*))
            argv.push_back(const_cast<char*>(arg));
        va_end(ap);
        argv.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        return 255;   // the program could not be started
    }
    bool waitFailed = false;
    // Detaching is masked out because a detached program is not a child of this process, so its
    // exit status could not be collected here.
    int ret = StartAndWait(szPath, argv.data(), flags & ~ALIBC_PROC_DETACH, WaitFailure::EchildIsZero, &waitFailed);
    if (ret == -1)
        ALIBC_ERR(ALIBC_ERR_FAILED);
    return ret;
}

int ALIBCExec(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3, const char* szArg4) {
    // The closing null ends the list when all four arguments are set; the cast makes it
    // pointer-sized, as va_arg expects.
    return ALIBCExecl(szPath, ALIBC_PROC_STANDARD, szArg1, szArg2, szArg3, szArg4, static_cast<const char*>(nullptr));
}

int ALIBCExecv(const char* szPath, char* const rgszArgv[], int fWait) {
    if (!szPath || !rgszArgv) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (fWait) {
        bool waitFailed = false;
        int ret = StartAndWait(szPath, rgszArgv, ALIBC_PROC_NULL_STDIO, WaitFailure::AlwaysFails, &waitFailed);
        if (ret == -1 && !waitFailed)
            ALIBC_ERR(ALIBC_ERR_FAILED);
        return ret;
    }
    SpawnOptions opts;
    opts.flags = ALIBC_PROC_DETACH;
    SpawnedChild child = ALIBCSpawn(szPath, rgszArgv, opts);
    LogStartFailure(child, szPath);
    // Both checks are needed: the fork can succeed and the child still fail before the program
    // runs.
    if (!child.Started() || child.StartFailed()) {
        ALIBC_ERR(ALIBC_ERR_FAILED);
        return -1;
    }
    return 0;
}
