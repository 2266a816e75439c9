/*
 * Starts a program through ForkExec and hands the child to its owner as a SpawnedChild. ALIBCSpawn
 * turns the options into an ExecPlan, forks, and then reads the report pipe, which tells whether
 * the program really started. SpawnedChild holds the pid until one of Wait, TryWait, Release or a
 * move takes it away, and its destructor reaps what is left. ALIBCSpawnWait does the whole round
 * in one call.
 */
#include "corelib/proc_spawn.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "corelib/child_wait.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "proc_spawn";

// A close-on-exec pipe on which the child reports a start that failed.
struct ReportPipe {
    // Both stay empty when the pipe cannot be made. The program is still started then, but a
    // failed start is not reported through Read.
    UniqueFd rd, wr;
    ReportPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            rd.Reset(fds[0]);
            wr.Reset(fds[1]);
        }
    }
    // After the fork: the child's report, if any. Blocks until the child has
    // exec'd or exited.
    proc_detail::StartFailure Read() {
        // The parent's own write end has to go first, or the read below would never reach end of
        // file.
        wr.Reset();
        proc_detail::StartFailure failure{};
        if (!rd)
            return failure;
        size_t got = 0;
        while (got < sizeof failure) {
            ssize_t n = read(rd.Get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // A successful exec closes the child's end with nothing written, so zero bytes give the
        // all-zero record that means no failure. A partial record is dropped the same way.
        return got < sizeof failure ? proc_detail::StartFailure{} : failure;
    }
};

proc_detail::ChildRedirect ToChild(const SpawnRedirect& r) {
    switch (r.kind) {
    case SpawnRedirect::Kind::kFd: return {r.fd, nullptr, 0, 0};
    // The path is borrowed from r, so the SpawnOptions must outlive the use of the plan.
    case SpawnRedirect::Kind::kFile: return {-1, r.path.c_str(), r.openFlags, r.mode};
    case SpawnRedirect::Kind::kNull: return {-1, "/dev/null", O_RDWR, 0};
    case SpawnRedirect::Kind::kInherit: break;
    }
    return {};
}

}  // namespace

namespace proc_detail {

NoCldWaitLift::NoCldWaitLift() { HoldChildWait(); }

NoCldWaitLift::~NoCldWaitLift() { ReleaseChildWait(); }

}  // namespace proc_detail

SpawnedChild::~SpawnedChild() {
    // This blocks until the child ends. errno is kept because the owner may go out of scope while
    // an error is being returned.
    if (pid_ > 0) {
        int saved = errno;
        (void)Wait();
        errno = saved;
    }
}

// The pid moves and leaves -1 behind, so only one object ever reaps the child. The start results
// are copied and stay readable in the source.
SpawnedChild::SpawnedChild(SpawnedChild&& other) noexcept
    : started_(other.started_),
      pid_(std::exchange(other.pid_, -1)),
      pidFd_(std::move(other.pidFd_)),
      startStage_(other.startStage_),
      startErrno_(other.startErrno_) {}

SpawnedChild& SpawnedChild::operator=(SpawnedChild&& other) noexcept {
    if (this != &other) {
        // The child held so far is reaped before its pid is overwritten, so an assignment can
        // block.
        if (pid_ > 0)
            (void)Wait();
        started_ = other.started_;
        pid_ = std::exchange(other.pid_, -1);
        pidFd_ = std::move(other.pidFd_);
        startStage_ = other.startStage_;
        startErrno_ = other.startErrno_;
    }
    return *this;
}

int SpawnedChild::Wait() {
    if (pid_ <= 0) {
        errno = ECHILD;
        return -1;
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Forgotten even when the wait failed: once reaped, the number may belong to another process,
    // and a second Wait must not touch it.
    pid_ = -1;
    pidFd_.Reset();
    return r < 0 ? -1 : status;
}

bool SpawnedChild::TryWait(int* pStatus) {
    // With no child the answer is true and -1, so a polling loop ends instead of running on.
    if (pid_ <= 0) {
        *pStatus = -1;
        return true;
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    pid_ = -1;
    pidFd_.Reset();
    *pStatus = r < 0 ? -1 : status;
    return true;
}

pid_t SpawnedChild::Release() {
    pidFd_.Reset();
    return std::exchange(pid_, -1);
}

SpawnedChild ALIBCSpawn(const char* szPath, char* const argv[], const SpawnOptions& opts) {
    SpawnedChild child;
    if (!szPath || !argv) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        errno = EINVAL;
        return child;
    }
    ReportPipe report;
    // The plan only points into env, report and opts, so all three have to live until ForkExec
    // returns.
    proc_detail::CleanEnv env;
    proc_detail::ExecPlan plan;
    plan.path = szPath;
    plan.argv = argv;
    plan.envp = env.get();
    plan.reportFd = report.wr.Get();
    plan.stdio[0] = ToChild(opts.stdinTo);
    plan.stdio[1] = ToChild(opts.stdoutTo);
    plan.stdio[2] = ToChild(opts.stderrTo);
    pid_t pid = proc_detail::ForkExec(opts.flags, plan);
    int forkErr = errno;
    // Detached, -1 also stands for a second fork that failed: its report
    // still arrives.
    child.started_ = pid > 0;
    if (pid > 0 && !(opts.flags & ALIBC_PROC_DETACH)) {
        child.pid_ = pid;
        // The child cannot be reaped before we wait, so the id is still its.
        if (opts.wantPidFd)
            child.pidFd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    }
    // A child whose exec failed still counts as started: Started() and StartFailed() are both
    // true, and Wait() gives 65280, which is exit status 255 shifted left by 8.
    proc_detail::StartFailure failure = report.Read();
    child.startStage_ = failure.stage;
    child.startErrno_ = failure.err;
    // Recording results and reading the pipe may have changed errno, so the fork's own error is
    // put back for the caller.
    if (pid < 0)
        errno = forkErr;
    return child;
}

int ALIBCSpawnWait(const std::vector<std::string>& argv, const SpawnOptions& opts) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnOptions once = opts;
    // A detached program would leave no child to wait for, so the flag is removed from the copy
    // and opts stays as it was.
    once.flags &= ~ALIBC_PROC_DETACH;
    once.wantPidFd = false;
    // Declared before child, hence destroyed after it: the lift covers the fork, the wait and any
    // reaping in the destructor.
    proc_detail::NoCldWaitLift lift;
    SpawnedChild child = ALIBCSpawn(args[0], args.data(), once);
    if (!child.Started())
        return -1;
    return child.Wait();
}
