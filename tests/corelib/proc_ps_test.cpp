/*
 * Exercises process lookup by name and signalling through pid files against real children, which
 * are forked, awaited through /proc, looked up, then killed and reaped when their owner leaves
 * scope. A test has to wait for the child's /proc entry before searching, because fork returns
 * before the child has its new command line or name. Error checks clear the recorded error first,
 * so that the code read afterwards comes from the call under test. The container case runs in an
 * appliance and covers cgroup files with bind mounts.
 */
#include "corelib/proc_ps.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "corelib/error_log_set.h"
#include "support/appliance.h"
#include "support/temp_dir.h"

namespace {

// A child process that sleeps until killed; killed and reaped on destruction.
struct Sleeper {
    pid_t pid = -1;
    // Runs /bin/sleep with a distinctive argument.
    explicit Sleeper(const char* arg) {
        pid = fork();
        if (pid == 0) {
            execl("/bin/sleep", "/bin/sleep", arg, static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit ends the copy without running the parent's exit
            // handlers or flushing its inherited stdio buffers again.
            _exit(127);
        }
    }
    // A forked copy of this process renamed to comm (command line unchanged).
    static Sleeper Renamed(const char* comm) {
        Sleeper s;
        s.pid = fork();
        if (s.pid == 0) {
            // The kernel keeps at most 15 characters of this name, so a longer comm would be cut
            // and AwaitProcFile would wait in vain.
            prctl(PR_SET_NAME, comm);
            for (;;)
                pause();
        }
        return s;
    }
    // One object owns the pid: clearing the source keeps its destructor from killing the child
    // that the new owner still uses.
    Sleeper(Sleeper&& o) noexcept : pid(o.pid) { o.pid = -1; }
    ~Sleeper() {
        // kill(-1) would signal every process the caller may signal, so a failed fork or a
        // moved-from object must skip this.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

private:
    Sleeper() = default;
};

// Waits (ten seconds at most) until the child's /proc file shows the text:
// "cmdline" once it has exec'd, "comm" once it has renamed itself.
void AwaitProcFile(pid_t pid, const char* file, const std::string& text) {
    // A timeout returns without failing the test; the lookup after it then reports the mismatch.
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (s.find(text) != std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(ProcPs, FindsByCommandLineAndByStatName) {
    Sleeper a("4242.0171");
    Sleeper b("4242.0171");
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    AwaitProcFile(a.pid, "cmdline", "4242.0171");
    AwaitProcFile(b.pid, "cmdline", "4242.0171");

    // NULs between arguments read as spaces.
    pid_t pids[4] = {};
    EXPECT_EQ(ALIBCProcPs("sleep 4242.0171", pids, 4), 2);
    // No order of the results is assumed, so the pairs are compared by smaller and larger pid.
    EXPECT_EQ(std::min(pids[0], pids[1]), std::min(a.pid, b.pid));
    EXPECT_EQ(std::max(pids[0], pids[1]), std::max(a.pid, b.pid));
    EXPECT_EQ(ALIBCProcPs("sleep 4242.0171", pids, 1), 1);
    // Two processes match, yet without an array the answer is 1: a yes, not a count.
    EXPECT_EQ(ALIBCProcPs("sleep 4242.0171", nullptr, 0), 1);
    EXPECT_EQ(ALIBCProcIsAlive("4242.0171"), 1);

    // The command line lacks the name, the stat line (comm) has it.
    Sleeper c = Sleeper::Renamed("naoszq9comm");
    AwaitProcFile(c.pid, "comm", "naoszq9comm");
    EXPECT_EQ(ALIBCProcPs("naoszq9comm", pids, 4), 1);
    EXPECT_EQ(pids[0], c.pid);

    EXPECT_EQ(ALIBCProcIsAlive("naos-no-such-process-7731"), 0);
}

TEST(ProcPs, BadArguments) {
    pid_t pids[1];
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCProcPs(nullptr, nullptr, 0), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCProcPs("x", pids, 0), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    ALIBCErrSet(0, nullptr, 0);
    // 0 is also the answer for a process that does not exist; only the recorded error tells the
    // two apart.
    EXPECT_EQ(ALIBCProcIsAlive(nullptr), 0);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

TEST(PidFile, ReadSignalAndAlive) {
    testsupport::TempDir dir;
    auto write = [&](const std::string& name, const std::string& text) {
        testsupport::WriteText(dir / name, text);
        return dir / name;
    };
    EXPECT_EQ(ALIBCProcReadPidFile(write("n", "123\n").c_str()), 123);
    EXPECT_EQ(ALIBCProcReadPidFile(write("junk", "abc\n").c_str()), 0);
    EXPECT_EQ(ALIBCProcReadPidFile(write("empty", "").c_str()), 0);
    EXPECT_EQ(ALIBCProcReadPidFile((dir / "missing").c_str()), -1);
    EXPECT_EQ(ALIBCProcReadPidFile(nullptr), -1);

    // No usable pid may reach kill: kill(0, sig) would address the caller's whole process group. A
    // zero or unparsable pid is therefore reported with the same error as a missing file.
    for (const std::string& path : {write("zero", "0\n"), dir / "missing", write("junk2", "x")}) {
        ALIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ALIBCProcSignalByPidFile(path.c_str(), 0), -1) << path;
        EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN) << path;
        EXPECT_EQ(ALIBCProcIsAliveByPidFile(path.c_str()), 0);
    }
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCProcSignalByPidFile(write("neg", "1\n").c_str(), -1), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);

    Sleeper s("4243.0171");
    ASSERT_GT(s.pid, 0);
    std::string live = write("live", std::to_string(s.pid) + "\n");
    EXPECT_EQ(ALIBCProcIsAliveByPidFile(live.c_str()), 1);
    EXPECT_EQ(ALIBCProcSignalByPidFile(live.c_str(), SIGKILL), 0);
    int status = 0;
    // Reaping has to come before the next liveness check, since a zombie still accepts signal 0
    // and would count as alive.
    ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The pid is free for reuse now, so the destructor must not kill it.
    s.pid = -1;
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCProcIsAliveByPidFile(live.c_str()), 0);   // gone: kill fails
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_SYSCALL);
}

}  // namespace

namespace {

// Inside the appliance: processes of docker containers are not counted on the
// host, and all are counted when the caller itself runs in a container.
TEST(ProcPs, LeavesOutContainerProcessesOnTheHost) {
    appliance::Appliance app;
    app.WriteFile("/tmp/docker-cgroup", "0::/system.slice/docker-0123abcd.scope\n");
    auto r = app.RunFn([] {
        Sleeper plain("4244.0171");
        Sleeper boxed("4244.0171");
        AwaitProcFile(plain.pid, "cmdline", "4244.0171");
        AwaitProcFile(boxed.pid, "cmdline", "4244.0171");
        std::string boxedCgroup = "/proc/" + std::to_string(boxed.pid) + "/cgroup";
        // Gives one sleeper a docker cgroup without running docker; the distinct return codes tell
        // which step failed.
        if (mount("/tmp/docker-cgroup", boxedCgroup.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 10;
        pid_t pids[4] = {};
        if (ALIBCProcPs("sleep 4244.0171", pids, 4) != 1 || pids[0] != plain.pid)
            return 11;
        // With a docker cgroup on pid 1 the caller counts as being inside a container, so the same
        // search now finds both sleepers.
        if (mount("/tmp/docker-cgroup", "/proc/1/cgroup", nullptr, MS_BIND, nullptr) != 0)
            return 12;
        if (ALIBCProcPs("sleep 4244.0171", pids, 4) != 2)
            return 13;
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
