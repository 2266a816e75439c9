// Starting a program from an argument vector, with its standard streams,
// environment and child preparations chosen by the caller. Every program the
// library starts goes through ALIBCSpawn.
//
// The child does only async-signal-safe work between the fork and the exec; a
// start that fails there (a redirection's file that cannot be opened, the
// exec itself) is reported to the parent through a close-on-exec pipe, and
// the child ends with status 255.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "corelib/proc_fork.h"
#include "corelib/unique_fd.h"

// Where one standard stream of the child goes.
struct SpawnRedirect {
    enum class Kind { kInherit, kFd, kFile, kNull };
    Kind kind = Kind::kInherit;
    int fd = -1;          // kFd: a descriptor of the parent (it stays the parent's)
    std::string path;     // kFile
    int openFlags = 0;    // kFile
    mode_t mode = 0;      // kFile

    static SpawnRedirect Inherit() { return {}; }
    static SpawnRedirect ToFd(int fd) { return {Kind::kFd, fd, {}, 0, 0}; }
    static SpawnRedirect ToNull() { return {Kind::kNull, -1, {}, 0, 0}; }
    // Output to a file created or truncated with mode 0644; a symbolic link
    // under the name is refused (the start fails with ELOOP).
    static SpawnRedirect ToFile(std::string path) {
        return {Kind::kFile, -1, std::move(path), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644};
    }
    // Input from an existing file, not through a symbolic link.
    static SpawnRedirect FromFile(std::string path) {
        return {Kind::kFile, -1, std::move(path), O_RDONLY | O_NOFOLLOW, 0};
    }
};

struct SpawnOptions {
    // Child preparations (ALIBC_PROC_*, applied as ALIBCProcFork does, with
    // the redirections below right after ALIBC_PROC_NULL_STDIO).
    // ALIBC_PROC_CLEAN_ENV gives the program only PATH; without it the
    // program inherits the caller's environment.
    unsigned int flags = 0;
    SpawnRedirect stdinTo;
    SpawnRedirect stdoutTo;
    SpawnRedirect stderrTo;
    // Open a pid descriptor on the child (readable once it has ended).
    bool wantPidFd = false;
};

// A started child. It is reaped when the owner goes out of scope unless it
// was waited for or released.
class SpawnedChild {
public:
    SpawnedChild() = default;
    ~SpawnedChild();
    SpawnedChild(SpawnedChild&& other) noexcept;
    SpawnedChild& operator=(SpawnedChild&& other) noexcept;
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;

    // A child process exists (or, detached, the start went through).
    bool Started() const { return started_; }
    // The child could not start the program; StartErrno() tells why. The
    // child has ended (status 255) and is still to be reaped.
    bool StartFailed() const { return startStage_ != 0; }
    int StartStage() const { return startStage_; }   // proc_detail::kStage*
    int StartErrno() const { return startErrno_; }

    pid_t Pid() const { return pid_; }
    // The pid descriptor (-1 unless asked for and available).
    int PidFd() const { return pidFd_.Get(); }

    // Waits for the child, retrying after EINTR. The raw wait status, or -1
    // with errno (ECHILD when someone else reaped it).
    [[nodiscard]] int Wait();
    // Reaps the child if it has ended, without blocking: true with the raw
    // wait status in *pStatus (-1 when the wait failed), false while it runs.
    [[nodiscard]] bool TryWait(int* pStatus);
    // Leaves the child unreaped and returns its pid.
    pid_t Release();

private:
    friend SpawnedChild ALIBCSpawn(const char*, char* const[], const SpawnOptions&);
    bool started_ = false;
    pid_t pid_ = -1;
    UniqueFd pidFd_;
    int startStage_ = 0;
    int startErrno_ = 0;
};

// Starts szPath (no PATH search) with argv (argv[0] included, null-ended).
// Started() is false when the fork failed (ALIBC_ERR_FORK recorded). With
// ALIBC_PROC_DETACH in the flags the program runs on as an orphan and there
// is nothing to wait for. Returns once the program runs or failed to start.
[[nodiscard]] SpawnedChild ALIBCSpawn(const char* szPath, char* const argv[], const SpawnOptions& opts);

namespace proc_detail {
// Lifts SA_NOCLDWAIT, or an ignored SIGCHLD, for its lifetime, so that a
// child can be waited for (HoldChildWait), and puts it back at the end.
class NoCldWaitLift {
public:
    NoCldWaitLift();
    ~NoCldWaitLift();
    NoCldWaitLift(const NoCldWaitLift&) = delete;
    NoCldWaitLift& operator=(const NoCldWaitLift&) = delete;
};
}  // namespace proc_detail

// Starts argv[0] and waits for it. The raw wait status (a program that could
// not start exits with 255), or -1 with errno when there was no argument, the
// fork failed or the wait failed. SA_NOCLDWAIT on SIGCHLD is lifted for the
// call, so that the child can be waited for.
[[nodiscard]] int ALIBCSpawnWait(const std::vector<std::string>& argv, const SpawnOptions& opts);
