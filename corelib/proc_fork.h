// Forking with a chosen set of child preparations.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// How a child is prepared. Applied in the child in this order: priority,
// environment, lock streams, standard streams, descriptors, detaching,
// session, working directory.
enum : unsigned int {
    ALIBC_PROC_NULL_STDIO = 0x01,          // stdin, stdout, stderr on /dev/null
    ALIBC_PROC_CLOSE_LOCK_FILES = 0x02,    // drop the named-lock streams
    ALIBC_PROC_CLOSE_ALL_FDS = 0x04,       // as 0x02, and close descriptors 3 and up
    ALIBC_PROC_CLEAN_ENV = 0x08,           // environment reduced to the fixed PATH
    ALIBC_PROC_CHDIR_ROOT = 0x10,          // working directory "/"
    ALIBC_PROC_NEW_SESSION = 0x20,         // new session
    ALIBC_PROC_DETACH = 0x40,              // grandchild runs on as an orphan
    ALIBC_PROC_RESET_PRIORITY = 0x80,      // nice value 0
};

// The one search path a started program gets, whatever the caller's was.
inline constexpr char ALIBC_PROC_PATH[] = "/sbin:/bin:/usr/sbin:/usr/bin:/usr/ardo/sbin:/usr/ardo/bin";

// Replaces this process's environment by PATH alone (ALIBC_PROC_PATH): a
// program started as root afterwards inherits nothing the caller passed
// (loader variables, a search path, IFS). 0, or -1 when it could not be set.
[[nodiscard]] int ALIBCProcResetEnvironment();

// The set most callers use: everything but 0x04 and 0x40.
constexpr unsigned int ALIBC_PROC_STANDARD = 0xBB;

// Flushes every output stream and forks. Parent: the child's pid (or -1 with
// ALIBC_ERR_FORK). Child: 0 after the preparations. With ALIBC_PROC_DETACH
// the parent gets 1 when the short-lived child exited 0 (or was already
// reaped), else -1, and 0 is returned only in the grandchild.
[[nodiscard]] pid_t ALIBCProcFork(unsigned int flags);

// A plain fork whose child has /dev/null as its standard streams. Returns as
// fork(2) does; a failure is logged and records nothing.
[[nodiscard]] pid_t ALIBCProcForkCloseIO();

namespace proc_detail {

// What a child that is about to exec needs, built in the parent so that the
// child does only async-signal-safe work between fork and exec.
// Where one standard stream of the child goes: a descriptor of the parent
// (fd >= 0), a file opened in the child (path, with openFlags and mode), or,
// with neither, the stream stays as inherited.
struct ChildRedirect {
    int fd = -1;
    const char* path = nullptr;
    int openFlags = 0;
    mode_t mode = 0;
};

struct ExecPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;   // used when ALIBC_PROC_CLEAN_ENV is set
    int reportFd = -1;             // close-on-exec pipe for start failures, or -1
    ChildRedirect stdio[3];        // applied after ALIBC_PROC_NULL_STDIO
    const int* closeFds = nullptr; // further descriptors the child closes
    size_t nCloseFds = 0;
    int execFailStatus = 255;      // exit status of a child that could not start
    bool flushStreams = true;      // flush the parent's output streams first
};

// What the child reports through ExecPlan::reportFd before it gives up.
struct StartFailure {
    int stage;   // kStageFork or kStageExec
    int err;     // errno
};
constexpr int kStageFork = 1;
constexpr int kStageExec = 2;
constexpr int kStageRedirect = 3;   // a redirection's file could not be opened

// Environment for ALIBC_PROC_CLEAN_ENV: only the fixed PATH.
class CleanEnv {
public:
    CleanEnv() = default;
    CleanEnv(const CleanEnv&) = delete;
    CleanEnv& operator=(const CleanEnv&) = delete;
    char* const* get() { return ptrs_; }

private:
    std::string path_ = std::string("PATH=") + ALIBC_PROC_PATH;
    char* ptrs_[2] = {path_.data(), nullptr};
};

// ALIBCProcFork, but the child applies plan's redirections, execs plan.path at
// once (never returns) and reports a failed start through plan.reportFd. Exit
// status of a child that could not start: plan.execFailStatus.
[[nodiscard]] pid_t ForkExec(unsigned int flags, const ExecPlan& plan);

}  // namespace proc_detail
