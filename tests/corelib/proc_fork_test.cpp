#include "corelib/proc_fork.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <sys/file.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/file_lock.h"
#include "corelib/proc_exec.h"
#include "support/appliance.h"

namespace {

// Runs ALIBCProcFork(flags) and returns the grandchild's or child's verdict,
// computed by check in the prepared child and passed back as an exit status.
int ChildVerdict(unsigned int flags, int (*check)()) {
    pid_t pid = ALIBCProcFork(flags);
    if (pid == 0)
        _exit(check());
    if (pid < 0)
        return -100;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -101;
    return WEXITSTATUS(status);
}

TEST(ProcFork, ChildPreparations) {
    setenv("NAOS_PROC_TEST", "1", 1);
    // Environment reduced to PATH; working directory "/".
    EXPECT_EQ(ChildVerdict(ALIBC_PROC_CLEAN_ENV | ALIBC_PROC_CHDIR_ROOT, [] {
                  char cwd[PATH_MAX];
                  bool ok = getenv("NAOS_PROC_TEST") == nullptr && getenv("PATH") != nullptr &&
                            getcwd(cwd, sizeof cwd) && strcmp(cwd, "/") == 0;
                  return ok ? 0 : 1;
              }),
              0);
    // Nothing asked: the child keeps what the parent had.
    EXPECT_EQ(ChildVerdict(0, [] { return getenv("NAOS_PROC_TEST") ? 0 : 1; }), 0);
    // New session and nice 0.
    setpriority(PRIO_PROCESS, 0, 3);
    EXPECT_EQ(ChildVerdict(ALIBC_PROC_NEW_SESSION | ALIBC_PROC_RESET_PRIORITY, [] {
                  errno = 0;
                  int nice = getpriority(PRIO_PROCESS, 0);
                  return (getsid(0) == getpid() && nice == 0 && errno == 0) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(ChildVerdict(0, [] { return getpriority(PRIO_PROCESS, 0) == 3 ? 0 : 1; }), 0);
    // Standard streams on /dev/null.
    EXPECT_EQ(ChildVerdict(ALIBC_PROC_NULL_STDIO, [] {
                  char link[64] = {};
                  for (int fd = 0; fd < 3; ++fd) {
                      std::string p = "/proc/self/fd/" + std::to_string(fd);
                      ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
                      if (n < 0 || std::string(link, static_cast<size_t>(n)) != "/dev/null")
                          return 1;
                  }
                  return 0;
              }),
              0);
    unsetenv("NAOS_PROC_TEST");
    setpriority(PRIO_PROCESS, 0, 0);
}

TEST(ProcFork, DetachedGrandchildIsAnOrphan) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t r = ALIBCProcFork(ALIBC_PROC_DETACH);
    if (r == 0) {
        pid_t ids[2] = {getpid(), getppid()};
        (void)!write(fds[1], ids, sizeof ids);
        _exit(0);
    }
    close(fds[1]);
    EXPECT_EQ(r, 1);
    pid_t ids[2] = {0, 0};
    ASSERT_EQ(read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    close(fds[0]);
    EXPECT_NE(ids[1], getpid());
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);   // the short-lived child is reaped
}

TEST(ProcForkCloseIO, ChildHasNullStreams) {
    pid_t pid = ALIBCProcForkCloseIO();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char link[64] = {};
        ssize_t n = readlink("/proc/self/fd/1", link, sizeof link - 1);
        _exit(n > 0 && strcmp(link, "/dev/null") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child keeps the parent's named-lock holds unless asked to drop them, and a
// started program never holds a lock file open.
TEST(ProcFork, NamedLockStreamsAreDroppedWhenAsked) {
    appliance::Appliance app;
    app.MakeDirs("/run/ardosdk/lock");
    app.InstallScript("/tmp/locks", "for f in /proc/$$/fd/*; do readlink \"$f\"; done > /tmp/links\n");
    auto r = app.RunFn([] {
        if (ALIBCFileLock(ALIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 0) != 0)
            return 10;
        // The child asks for the same lock again: with the inherited hold it
        // only counts up; without it the parent's hold is in the way.
        auto relock = [](unsigned int flags) {
            pid_t pid = ALIBCProcFork(flags);
            if (pid == 0)
                _exit(ALIBCFileLock(ALIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 0) == 0 ? 0 : 1);
            int status = -1;
            waitpid(pid, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        if (relock(0) != 0)
            return 11;
        if (relock(ALIBC_PROC_CLOSE_LOCK_FILES) != 1)
            return 12;
        if (relock(ALIBC_PROC_CLOSE_ALL_FDS) != 1)
            return 13;
        if (ALIBCExecl("/tmp/locks", ALIBC_PROC_CLOSE_LOCK_FILES, static_cast<char*>(nullptr)) != 0)
            return 14;
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::string links = app.ReadFile("/tmp/links");
    EXPECT_NE(links.find("/dev/null"), std::string::npos);
    EXPECT_EQ(links.find("/run/ardosdk/lock"), std::string::npos) << links;
}

}  // namespace
