#include "corelib/proc_exec.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <new>
#include <vector>

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "proc_exec";

// Lifts SA_NOCLDWAIT from the SIGCHLD action for its lifetime, so that the
// child can be waited for, and sets it again on the action current at the end.
class NoCldWaitLift {
public:
    NoCldWaitLift() {
        struct sigaction act {};
        if (sigaction(SIGCHLD, nullptr, &act) == 0 && (act.sa_flags & SA_NOCLDWAIT)) {
            act.sa_flags &= ~SA_NOCLDWAIT;
            lifted_ = sigaction(SIGCHLD, &act, nullptr) == 0;
        }
    }
    ~NoCldWaitLift() {
        if (!lifted_)
            return;
        struct sigaction act {};
        if (sigaction(SIGCHLD, nullptr, &act) == 0) {
            act.sa_flags |= SA_NOCLDWAIT;
            sigaction(SIGCHLD, &act, nullptr);
        }
    }
    NoCldWaitLift(const NoCldWaitLift&) = delete;
    NoCldWaitLift& operator=(const NoCldWaitLift&) = delete;

private:
    bool lifted_ = false;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// A close-on-exec pipe on which the child reports a start that failed.
struct ReportPipe {
    Fd rd, wr;
    ReportPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            rd.reset(fds[0]);
            wr.reset(fds[1]);
        }
    }
    // After the fork: true when the child reported a failed start (exec or
    // the second fork of a detached start). Blocks until the child has
    // exec'd or exited.
    bool Failed(const char* szPath) {
        wr.reset();
        if (rd.get() < 0)
            return false;
        proc_detail::StartFailure failure{};
        size_t got = 0;
        while (got < sizeof failure) {
            ssize_t n = read(rd.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got < sizeof failure)
            return false;
        errno = failure.err;
        if (failure.stage == proc_detail::kStageExec)
            LOG_E("Failed to exec [%s]. errno=[%d/%m]", szPath, failure.err);
        else
            LOG_E("Failed to fork(). errno=[%d/%m]", failure.err);
        return true;
    }
};

enum class WaitFailure { EchildIsZero, AlwaysFails };

// Starts the program with flags and waits for it. -1 for a failed fork, a
// failed wait or a death by signal; *waitFailed tells a failed wait apart.
int StartAndWait(const char* szPath, char* const* argv, unsigned int flags, WaitFailure mode,
                 bool* waitFailed) {
    NoCldWaitLift lift;
    ReportPipe report;
    proc_detail::CleanEnv env;
    proc_detail::ExecPlan plan{szPath, argv, env.get(), report.wr.get()};
    pid_t pid = proc_detail::ForkExec(flags, plan);
    if (pid < 0)
        return -1;
    report.Failed(szPath);   // logged; the child ends with 255
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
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
    int ret = StartAndWait(szPath, argv.data(), flags & ~ALIBC_PROC_DETACH, WaitFailure::EchildIsZero, &waitFailed);
    if (ret == -1)
        ALIBC_ERR(ALIBC_ERR_FAILED);
    return ret;
}

int ALIBCExec(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3, const char* szArg4) {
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
    ReportPipe report;
    proc_detail::CleanEnv env;
    proc_detail::ExecPlan plan{szPath, rgszArgv, env.get(), report.wr.get()};
    int started = proc_detail::ForkExec(ALIBC_PROC_DETACH, plan);
    bool failed = report.Failed(szPath);
    if (started < 0 || failed) {
        ALIBC_ERR(ALIBC_ERR_FAILED);
        return -1;
    }
    return 0;
}
