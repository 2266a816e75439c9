#include "corelib/proc_exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "corelib/error_log_set.h"
#include "corelib/proc_fork.h"
#include "corelib/proc_popen.h"
#include "support/temp_dir.h"

namespace {

// An executable shell script in dir.
std::string Script(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
    std::string p = dir / name;
    testsupport::WriteText(p, "#!/bin/sh\n" + body);
    chmod(p.c_str(), 0755);
    return p;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

constexpr int kSentinel = 0x7700;

TEST(Execl, ExitStatusSignalAndMissingProgram) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        int want;
        int wantErr;
    } cases[] = {
        {"exit0", "exit 0\n", 0, kSentinel},
        {"exit3", "exit 3\n", 3, kSentinel},
        {"exit255", "exit 255\n", 255, kSentinel},
        {"killed", "kill -KILL $$\n", -1, ALIBC_ERR_FAILED},
    };
    for (const Case& c : cases) {
        std::string prog = Script(dir, c.name, c.body);
        ALIBCErrSet(kSentinel, "test", 1);
        EXPECT_EQ(ALIBCExecl(prog.c_str(), 0, static_cast<char*>(nullptr)), c.want) << c.name;
        EXPECT_EQ(ALIBCErrGet(), c.wantErr) << c.name;
    }
    // Not startable at all: 255 and nothing recorded.
    ALIBCErrSet(kSentinel, "test", 1);
    EXPECT_EQ(ALIBCExecl((dir.path() + "/missing").c_str(), 0, "x", static_cast<char*>(nullptr)), 255);
    EXPECT_EQ(ALIBCErrGet(), kSentinel);
    std::string notExec = dir.path() + "/plain";
    std::ofstream(notExec) << "data\n";
    EXPECT_EQ(ALIBCExec(notExec.c_str(), nullptr, nullptr, nullptr, nullptr), 255);
}

TEST(Execl, PassesVectorWithPathFirst) {
    testsupport::TempDir dir;
    std::string out = dir.path() + "/seen";
    std::string prog = Script(dir, "args", "printf '%s|' \"$0\" \"$@\" > \"$1\"\n");
    ASSERT_EQ(ALIBCExecl(prog.c_str(), 0, out.c_str(), "two words", "", static_cast<char*>(nullptr)), 0);
    EXPECT_EQ(Slurp(out), prog + "|" + out + "|two words||");
}

// The standard preparations, seen from inside the program: /dev/null streams,
// working directory "/", the fixed PATH alone in the environment (not the
// caller's), its own session, nice 0.
TEST(Exec, StandardPreparations) {
    testsupport::TempDir dir;
    std::string out = dir.path() + "/seen";
    std::string prog = Script(dir, "probe",
                                  "tr '\\0' '\\n' < /proc/$$/environ > \"$1.env\"\n"
                                  "links=$(readlink /proc/$$/cwd /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                  "echo \"$links\" > \"$1.links\"\n"
                                  "cut -d' ' -f6,19 /proc/$$/stat > \"$1.stat\"\n"
                                  "echo $$ > \"$1.pid\"\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("NAOS_SECRET", "1", 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        setpriority(PRIO_PROCESS, 0, 7);
        _exit(ALIBCExec(prog.c_str(), out.c_str(), nullptr, "ignored", nullptr));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Slurp(out + ".env"), std::string("PATH=") + ALIBC_PROC_PATH + "\n");
    EXPECT_EQ(Slurp(out + ".links"), "/\n/dev/null\n/dev/null\n/dev/null\n");
    std::string self = Slurp(out + ".pid");
    self.pop_back();
    EXPECT_EQ(Slurp(out + ".stat"), self + " 0\n");
}

TEST(Exec, MkdirRunsWithItsArguments) {
    testsupport::TempDir dir;
    std::string target = dir.path() + "/a/b/c";
    ASSERT_EQ(ALIBCExec("/bin/mkdir", "-p", target.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(ALIBCExec("/bin/mkdir", target.c_str(), nullptr, nullptr, nullptr), 1);
}

TEST(Execl, CleanEnvWithoutPathGetsTheFixedOne) {
    testsupport::TempDir dir;
    std::string out = dir.path() + "/seen";
    std::string prog = Script(dir, "env", "tr '\\0' '\\n' < /proc/$$/environ > \"$1\"\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("PATH");
        setenv("OTHER", "x", 1);
        _exit(ALIBCExecl(prog.c_str(), ALIBC_PROC_CLEAN_ENV, out.c_str(), static_cast<char*>(nullptr)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Slurp(out), std::string("PATH=") + ALIBC_PROC_PATH + "\n");
}

TEST(Execl, CloseAllDescriptorsOnlyWhenAsked) {
    testsupport::TempDir dir;
    std::string prog = Script(dir, "fd", "test -e /proc/$$/fd/$1\n");
    int fd = dup(STDERR_FILENO);   // inheritable
    ASSERT_GE(fd, 3);
    std::string num = std::to_string(fd);
    EXPECT_EQ(ALIBCExecl(prog.c_str(), 0, num.c_str(), static_cast<char*>(nullptr)), 0);
    EXPECT_EQ(ALIBCExecl(prog.c_str(), ALIBC_PROC_CLOSE_LOCK_FILES, num.c_str(), static_cast<char*>(nullptr)), 0);
    EXPECT_EQ(ALIBCExecl(prog.c_str(), ALIBC_PROC_CLOSE_ALL_FDS, num.c_str(), static_cast<char*>(nullptr)), 1);
    close(fd);
}

TEST(Execl, WorksUnderNoCldWaitAndSetsTheFlagAgain) {
    testsupport::TempDir dir;
    std::string prog = Script(dir, "exit3", "exit 3\n");
    struct sigaction act {}, old {};
    act.sa_handler = SIG_DFL;
    act.sa_flags = SA_NOCLDWAIT;
    ASSERT_EQ(sigaction(SIGCHLD, &act, &old), 0);
    int ret = ALIBCExecl(prog.c_str(), 0, static_cast<char*>(nullptr));
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(ret, 3);
    EXPECT_TRUE(now.sa_flags & SA_NOCLDWAIT);
}

// SIGCHLD ignored, as a parent may hand it down across exec: the kernel
// would reap every child at its exit. Each call still reports its child's
// status, and the ignore is back once the call is done.
TEST(ProcUnderIgnoredSigchld, ReportsTheChildsStatus) {
    testsupport::TempDir dir;
    std::string prog = Script(dir, "exit3", "exit 3\n");
    char* argv[] = {prog.data(), nullptr};
    struct sigaction act {}, old {};
    act.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &act, &old), 0);
    int falseRet = ALIBCExecl("/bin/false", 0, static_cast<char*>(nullptr));
    int execvRet = ALIBCExecv(prog.c_str(), argv, 1);
    FILE* stream = ALIBCPopen("/bin/sh", "r", "-c", "exit 7", static_cast<char*>(nullptr));
    int pcloseRet = -2;
    if (stream) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));   // let it exit before the close
        pcloseRet = ALIBCPclose(stream);
    }
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(falseRet, 1);
    EXPECT_EQ(execvRet, 3);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(WIFEXITED(pcloseRet) && WEXITSTATUS(pcloseRet) == 7) << pcloseRet;
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    // A detached fork whose short-lived child cannot fork again (a user that
    // may own two processes) fails; one that can succeeds. Run in a helper
    // process that gives up root.
    auto detached = [](bool limited) {
        pid_t helper = fork();
        if (helper == 0) {
            if (limited) {
                struct rlimit lim = {2, 2};
                if (setrlimit(RLIMIT_NPROC, &lim) != 0 || setgid(54321) != 0 || setuid(54321) != 0) _exit(20);
            }
            signal(SIGCHLD, SIG_IGN);
            pid_t r = ALIBCProcFork(ALIBC_PROC_DETACH);
            if (r == 0) _exit(0);   // the grandchild
            _exit(r == -1 ? 10 : r == 1 ? 11 : 12);
        }
        int status = 0;
        waitpid(helper, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(detached(true), 10);
    EXPECT_EQ(detached(false), 11);
}

TEST(Execv, WaitsWithNullStreamsOrStartsDetached) {
    testsupport::TempDir dir;
    std::string out = dir.path() + "/out";
    std::string prog = Script(dir, "probe",
                                  "l=$(readlink /proc/$$/fd/1); echo \"$l\" > \"$1\"\n"
                                  "tr '\\0' '\\n' < /proc/$$/cmdline | head -n1 >> \"$1\"\nexit 4\n");
    // Element 0 is the caller's: run the shell under another name.
    char* argv[] = {const_cast<char*>("name0"), prog.data(), out.data(), nullptr};
    EXPECT_EQ(ALIBCExecv("/bin/sh", argv, 1), 4);
    EXPECT_EQ(Slurp(out), "/dev/null\nname0\n");

    std::string flag = dir.path() + "/detached";
    std::string bg = Script(dir, "bg", "echo $PPID > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n");
    char* bgArgv[] = {bg.data(), flag.data(), nullptr};
    ASSERT_EQ(ALIBCExecv(bg.c_str(), bgArgv, 0), 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(flag); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(flag));
    EXPECT_NE(std::stoi(Slurp(flag)), getpid());   // an orphan, not our child
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);   // nothing left to reap
}

TEST(Execv, DetachedStartOfMissingProgramFails) {
    std::string missing = "/nonexistent/naos-program";
    char* argv[] = {missing.data(), nullptr};
    ALIBCErrSet(kSentinel, "test", 1);
    EXPECT_EQ(ALIBCExecv(missing.c_str(), argv, 0), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_FAILED);
    EXPECT_EQ(ALIBCExecv(missing.c_str(), argv, 1), 255);
}

}  // namespace
