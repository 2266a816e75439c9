#include "corelib/proc_spawn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "corelib/proc_exec.h"
#include "tests/support/temp_dir.h"

namespace {

bool Readable(int fd, int timeoutMs) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN);
}

// The output file is created without following a link: a link planted under
// its name fails the start and leaves the link's target alone.
TEST(Spawn, OutputFileIsWrittenButAPlantedLinkIsRefused) {
    testsupport::TempDir dir;
    SpawnOptions opts;
    opts.stdoutTo = SpawnRedirect::ToFile(dir / "out");
    int status = ALIBCSpawnWait({"/bin/echo", "hello"}, opts);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::ReadText(dir / "out"), "hello\n");

    testsupport::WriteText(dir / "target", "keep\n");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    opts.stdoutTo = SpawnRedirect::ToFile(dir / "link");
    status = ALIBCSpawnWait({"/bin/echo", "overwritten"}, opts);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(testsupport::ReadText(dir / "target"), "keep\n");

    char* argv[] = {const_cast<char*>("/bin/echo"), nullptr};
    SpawnedChild child = ALIBCSpawn("/bin/echo", argv, opts);
    ASSERT_TRUE(child.Started());
    EXPECT_TRUE(child.StartFailed());
    EXPECT_EQ(child.StartErrno(), ELOOP);
    status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

// The pid descriptor stays quiet while the child runs and turns readable when
// it ends; the owner still reaps it.
TEST(Spawn, PidDescriptorReportsTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd rd(fds[0]), wr(fds[1]);
    SpawnOptions opts;
    opts.stdinTo = SpawnRedirect::ToFd(rd.Get());
    opts.stdoutTo = SpawnRedirect::ToNull();
    opts.wantPidFd = true;
    char* argv[] = {const_cast<char*>("/bin/cat"), nullptr};
    SpawnedChild child = ALIBCSpawn("/bin/cat", argv, opts);
    ASSERT_TRUE(child.Started());
    ASSERT_FALSE(child.StartFailed());
    ASSERT_GE(child.PidFd(), 0);
    rd.Reset();
    EXPECT_FALSE(Readable(child.PidFd(), 200));
    wr.Reset();   // end of input: cat ends
    EXPECT_TRUE(Readable(child.PidFd(), 10000));
    int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A program that cannot be started ends with 255, through the library's exec
// call and through spawn-and-wait alike.
TEST(Spawn, MissingProgramGives255) {
    testsupport::TempDir dir;
    std::string missing = dir / "missing";
    EXPECT_EQ(ALIBCExecl(missing.c_str(), ALIBC_PROC_STANDARD, static_cast<const char*>(nullptr)), 255);
    int status = ALIBCSpawnWait({missing}, SpawnOptions{});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

}  // namespace
