#include "corelib/proc_popen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/error_log_set.h"
#include "support/temp_dir.h"

namespace {

// An executable shell script in dir.
std::string Script(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
    std::string p = dir / name;
    testsupport::WriteText(p, "#!/bin/sh\n" + body);
    chmod(p.c_str(), 0755);
    return p;
}

std::string ReadAll(FILE* fp) {
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    return text;
}

TEST(Popen, RejectsBadModes) {
    for (const char* mode : {"rw", "", "x", "rq", "Be", "wr"}) {
        ALIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ALIBCPopen("/bin/true", mode, static_cast<char*>(nullptr)), nullptr) << mode;
        EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER) << mode;
    }
    EXPECT_EQ(ALIBCPopen("/bin/true", nullptr, static_cast<char*>(nullptr)), nullptr);
    EXPECT_EQ(ALIBCPopenv("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

// Which of the program's output and error streams arrive through the pipe.
TEST(Popen, ReadModeLettersChooseTheStreams) {
    testsupport::TempDir dir;
    std::string prog = Script(dir, "talk", "echo out\necho err >&2\n");
    struct Case {
        const char* mode;
        const char* want;
    } cases[] = {{"r", "out\n"}, {"rB", "out\nerr\n"}, {"Br", "out\nerr\n"}, {"rE", "err\n"}, {"re", "out\n"}};
    for (const Case& c : cases) {
        FILE* fp = ALIBCPopen(prog.c_str(), c.mode, static_cast<char*>(nullptr));
        ASSERT_NE(fp, nullptr) << c.mode;
        EXPECT_EQ(ReadAll(fp), c.want) << c.mode;
        EXPECT_EQ(ALIBCPclose(fp), 0) << c.mode;
    }
}

TEST(Popen, WriteModeFeedsStandardInput) {
    testsupport::TempDir dir;
    std::string out = dir.path() + "/got";
    std::string prog = Script(dir, "sink", "cat > \"$1\"; echo noise; echo noise >&2\n");
    FILE* fp = ALIBCPopen(prog.c_str(), "w", out.c_str(), static_cast<char*>(nullptr));
    ASSERT_NE(fp, nullptr);
    fputs("line 1\nline 2\n", fp);
    EXPECT_EQ(ALIBCPclose(fp), 0);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "line 1\nline 2\n");
}

TEST(Pclose, ReturnsTheRawWaitStatus) {
    testsupport::TempDir dir;
    std::string prog = Script(dir, "exit3", "exit 3\n");
    FILE* fp = ALIBCPopen(prog.c_str(), "r", static_cast<char*>(nullptr));
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ALIBCPclose(fp), 0x300);

    FILE* missing = ALIBCPopen((dir.path() + "/missing").c_str(), "r", static_cast<char*>(nullptr));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(ALIBCPclose(missing), 0x7F00);

    std::string killed = Script(dir, "killed", "kill -TERM $$\n");
    fp = ALIBCPopen(killed.c_str(), "r", static_cast<char*>(nullptr));
    ASSERT_NE(fp, nullptr);
    int status = ALIBCPclose(fp);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Pclose, ForeignStreamFailsAndStaysOpen) {
    FILE* fp = fopen("/dev/null", "re");
    ASSERT_NE(fp, nullptr);
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCPclose(fp), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_CLOSE);
    EXPECT_GE(fcntl(fileno(fp), F_GETFD), 0);   // still open
    fclose(fp);
    EXPECT_EQ(ALIBCPclose(nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

// Without "e" the caller's end is inheritable, as with popen(3); a later pipe
// child still does not hold it, so closing the first stream ends its program.
TEST(Popen, LaterChildrenDoNotHoldEarlierPipes) {
    testsupport::TempDir dir;
    std::string out = dir.path() + "/first";
    std::string sink = Script(dir, "sink", "cat > \"$1\"\n");
    FILE* first = ALIBCPopen(sink.c_str(), "w", out.c_str(), static_cast<char*>(nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fcntl(fileno(first), F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fileno(first), &st), 0);
    std::string pipeName = "pipe:[" + std::to_string(st.st_ino) + "]";

    std::string lister = Script(dir, "lister", "for f in /proc/$$/fd/*; do readlink \"$f\"; done\nexit 0\n");
    FILE* second = ALIBCPopen(lister.c_str(), "r", static_cast<char*>(nullptr));
    ASSERT_NE(second, nullptr);
    std::string links = ReadAll(second);
    EXPECT_EQ(ALIBCPclose(second), 0);
    EXPECT_EQ(links.find(pipeName), std::string::npos) << links;

    fputs("done\n", first);
    EXPECT_EQ(ALIBCPclose(first), 0);

    FILE* kept = ALIBCPopen("/bin/true", "re", static_cast<char*>(nullptr));
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(fcntl(fileno(kept), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(ALIBCPclose(kept), 0);
}

TEST(Popen, ConcurrentStreamsFromSeveralThreads) {
    testsupport::TempDir dir;
    std::string prog = Script(dir, "echoexit", "echo \"$1\"; exit \"$1\"\n");
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string code = std::to_string(t * 10 + i);
                FILE* fp = ALIBCPopen(prog.c_str(), "r", code.c_str(), static_cast<char*>(nullptr));
                if (!fp) {
                    ++bad;
                    continue;
                }
                if (ReadAll(fp) != code + "\n")
                    ++bad;
                if (ALIBCPclose(fp) != (t * 10 + i) << 8)
                    ++bad;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
