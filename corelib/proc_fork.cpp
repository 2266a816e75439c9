#include "corelib/proc_fork.h"

#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "corelib/fd_io.h"
#include "corelib/file_lock.h"
#include "corelib/child_wait.h"
#include "corelib/log.h"
#include "corelib/term_signal.h"

namespace {
constexpr char kUnit[] = "proc_fork";

// Closes descriptors 3 up to the open-file limit minus one, except keep.
// Async-signal-safe.
void CloseFrom3(int keep) {
    struct rlimit rl {};
    unsigned int last = UINT_MAX;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        if (rl.rlim_cur <= 3)
            return;
        last = rl.rlim_cur - 1 > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(rl.rlim_cur - 1);
    }
    auto closeRange = [](unsigned int first, unsigned int end) {
        if (first > end)
            return;
        if (close_range(first, end, 0) == 0)
            return;
        for (unsigned int fd = first; fd <= end && fd < (1U << 20); ++fd)
            close(static_cast<int>(fd));
    };
    if (keep >= 3 && static_cast<unsigned int>(keep) <= last) {
        closeRange(3, static_cast<unsigned int>(keep) - 1);
        if (static_cast<unsigned int>(keep) < last)
            closeRange(static_cast<unsigned int>(keep) + 1, last);
    } else {
        closeRange(3, last);
    }
}

void Report(int fd, int stage, int err) {
    if (fd < 0)
        return;
    proc_detail::StartFailure failure{stage, err};
    (void)WriteAll(fd, &failure, sizeof failure);
}

// Points the child's standard streams where the plan says: descriptors first
// (one of them may sit on a standard number that a file open would take),
// then files. False with errno when a file cannot be opened. Async-signal-safe.
bool Redirect(const proc_detail::ExecPlan& plan) {
    for (int target = 0; target < 3; ++target) {
        int fd = plan.stdio[target].fd;
        if (fd < 0 || plan.stdio[target].path)
            continue;
        if (fd == target)
            fcntl(fd, F_SETFD, 0);   // keep it across the exec
        else
            dup2(fd, target);
    }
    for (int target = 0; target < 3; ++target) {
        const proc_detail::ChildRedirect& r = plan.stdio[target];
        if (!r.path)
            continue;
        // Opened without close-on-exec: it may land on the target itself.
        int fd = open(r.path, r.openFlags & ~O_CLOEXEC, r.mode);
        if (fd < 0)
            return false;
        if (fd != target) {
            dup2(fd, target);
            if (fd > STDERR_FILENO)
                close(fd);
        }
    }
    return true;
}

// The child side of every fork with flags, in the fixed order. With a plan the
// child is about to exec: only async-signal-safe calls are made, the clean
// environment is handed to exec instead of being built here, and the named-lock
// streams (opened close-on-exec) are left for the exec to drop.
void PrepareChild(unsigned int flags, const proc_detail::ExecPlan* plan) {
    if (flags & ALIBC_PROC_RESET_PRIORITY)
        setpriority(PRIO_PROCESS, 0, 0);
    if ((flags & ALIBC_PROC_CLEAN_ENV) && !plan)
        (void)ALIBCProcResetEnvironment();
    if ((flags & (ALIBC_PROC_CLOSE_LOCK_FILES | ALIBC_PROC_CLOSE_ALL_FDS)) && !plan)
        (void)ALIBCFileLockCloseAll();
    if (flags & ALIBC_PROC_NULL_STDIO) {
        // Not close-on-exec: if it lands on 0, 1 or 2 itself it must survive.
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, STDIN_FILENO);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            if (fd > STDERR_FILENO)
                close(fd);
        }
    }
    if (plan && !Redirect(*plan)) {
        Report(plan->reportFd, proc_detail::kStageRedirect, errno);
        _exit(plan->execFailStatus);
    }
    if (flags & ALIBC_PROC_CLOSE_ALL_FDS)
        CloseFrom3(plan ? plan->reportFd : -1);
    if (plan) {
        for (size_t i = 0; i < plan->nCloseFds; ++i) {
            if (plan->closeFds[i] > STDERR_FILENO)
                close(plan->closeFds[i]);
        }
    }
    if (flags & ALIBC_PROC_DETACH) {
        pid_t pid = fork();
        if (pid < 0) {
            int err = errno;
            if (plan) {
                Report(plan->reportFd, proc_detail::kStageFork, err);
            } else {
                errno = err;
                LOG_E("Failed to fork(). errno=[%d/%m]", err);
            }
            _exit(255);
        }
        if (pid > 0)
            _exit(0);
        struct timespec pause = {0, 1000};
        nanosleep(&pause, nullptr);
    }
    if (flags & ALIBC_PROC_NEW_SESSION)
        setsid();
    if (flags & ALIBC_PROC_CHDIR_ROOT)
        (void)!chdir("/");
}

// The SIGCHLD lift shared by all holders.
std::mutex g_waitHoldMutex;
int g_waitHolds = 0;
bool g_liftedIgnore = false;
bool g_liftedNoCldWait = false;

// A hold for the length of one fork and wait (the detached forks).
struct WaitHold {
    WaitHold() { proc_detail::HoldChildWait(); }
    ~WaitHold() { proc_detail::ReleaseChildWait(); }
    WaitHold(const WaitHold&) = delete;
    WaitHold& operator=(const WaitHold&) = delete;
};

// Parent side after a successful fork.
pid_t ParentResult(unsigned int flags, pid_t pid) {
    if (!(flags & ALIBC_PROC_DETACH)) {
        proc_detail::TrackChild(pid);
        return pid;
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno == ECHILD ? 1 : -1;
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 1 : -1;
}

}  // namespace

pid_t ALIBCProcFork(unsigned int flags) {
    fflush(nullptr);
    // The short-lived child of a detached fork is waited for here.
    std::optional<WaitHold> hold;
    if (flags & ALIBC_PROC_DETACH)
        hold.emplace();
    pid_t pid = fork();
    if (pid < 0) {
        ALIBC_ERR(ALIBC_ERR_FORK);
        return -1;
    }
    if (pid > 0)
        return ParentResult(flags, pid);
    PrepareChild(flags, nullptr);
    return 0;
}

int ALIBCProcResetEnvironment() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build (never shipped) keeps its runtime's options: a
    // traced run of its tests must switch the leak checker off, also in a
    // program this one executes.
    static char asanOptions[512];
    const char* asan = getenv("ASAN_OPTIONS");
    asanOptions[0] = '\0';
    if (asan && strlen(asan) < sizeof(asanOptions)) memcpy(asanOptions, asan, strlen(asan) + 1);
#endif
    if (clearenv() != 0)
        return -1;
#if defined(__SANITIZE_ADDRESS__)
    if (asanOptions[0] != '\0' && setenv("ASAN_OPTIONS", asanOptions, 1) != 0) return -1;
#endif
    return setenv("PATH", ALIBC_PROC_PATH, 1);
}

pid_t ALIBCProcForkCloseIO() {
    pid_t pid = fork();
    if (pid < 0) {
        LOG_E("fork error, errno=%m");
        return -1;
    }
    if (pid > 0)
        proc_detail::TrackChild(pid);
    if (pid == 0) {
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, STDIN_FILENO);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            if (fd > STDERR_FILENO)
                close(fd);
        }
    }
    return pid;
}

namespace proc_detail {

void HoldChildWait() {
    std::lock_guard<std::mutex> lock(g_waitHoldMutex);
    if (g_waitHolds++ > 0)
        return;
    struct sigaction act {};
    if (sigaction(SIGCHLD, nullptr, &act) != 0)
        return;
    bool ignored = !(act.sa_flags & SA_SIGINFO) && act.sa_handler == SIG_IGN;
    bool noCldWait = (act.sa_flags & SA_NOCLDWAIT) != 0;
    if (!ignored && !noCldWait)
        return;
    if (ignored)
        act.sa_handler = SIG_DFL;
    act.sa_flags &= ~SA_NOCLDWAIT;
    if (sigaction(SIGCHLD, &act, nullptr) == 0) {
        g_liftedIgnore = ignored;
        g_liftedNoCldWait = noCldWait;
    }
}

void ReleaseChildWait() {
    std::lock_guard<std::mutex> lock(g_waitHoldMutex);
    if (g_waitHolds == 0 || --g_waitHolds > 0)
        return;
    bool ignore = std::exchange(g_liftedIgnore, false);
    bool noCldWait = std::exchange(g_liftedNoCldWait, false);
    if (!ignore && !noCldWait)
        return;
    struct sigaction act {};
    if (sigaction(SIGCHLD, nullptr, &act) != 0)
        return;
    if (ignore) {
        // A handler installed meanwhile is its owner's choice: keep it.
        if ((act.sa_flags & SA_SIGINFO) || act.sa_handler != SIG_DFL)
            return;
        act.sa_handler = SIG_IGN;
    }
    if (noCldWait)
        act.sa_flags |= SA_NOCLDWAIT;
    sigaction(SIGCHLD, &act, nullptr);
}

pid_t ForkExec(unsigned int flags, const ExecPlan& plan) {
    if (plan.flushStreams)
        fflush(nullptr);
    std::optional<WaitHold> hold;
    if (flags & ALIBC_PROC_DETACH)
        hold.emplace();
    pid_t pid = fork();
    if (pid < 0) {
        ALIBC_ERR(ALIBC_ERR_FORK);
        return -1;
    }
    if (pid > 0)
        return ParentResult(flags, pid);
    PrepareChild(flags, &plan);
    char* const* envp = (flags & ALIBC_PROC_CLEAN_ENV) ? plan.envp : environ;
    execve(plan.path, plan.argv, envp);
    Report(plan.reportFd, kStageExec, errno);
    _exit(plan.execFailStatus);
}

}  // namespace proc_detail
