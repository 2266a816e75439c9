#include "corelib/proc_io.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "corelib/error_log_set.h"

namespace {

void OnSignal(int) {}

// Interrupts a blocked call of the thread `target` with SIGUSR1 (installed
// without SA_RESTART) a given number of times, then optionally writes to a pipe.
class Interrupter {
public:
    Interrupter() {
        struct sigaction act {};
        act.sa_handler = OnSignal;
        sigaction(SIGUSR1, &act, &old_);
    }
    ~Interrupter() { sigaction(SIGUSR1, &old_, nullptr); }

    // Sends `times` signals 30 ms apart to target, then writes "x\n" to fd.
    std::thread Start(pthread_t target, int times, int fd) {
        return std::thread([=] {
            for (int i = 0; i < times; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                pthread_kill(target, SIGUSR1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            if (fd >= 0)
                (void)!write(fd, "x\n", 2);
        });
    }

private:
    struct sigaction old_ {};
};

TEST(ProcRead, RetriesTwiceThenGivesUpAndKeepsErrno) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Interrupter irq;
    char buf[4] = {};
    {
        // Two interruptions: the third attempt gets the text.
        std::thread t = irq.Start(pthread_self(), 2, fds[1]);
        errno = 1234;
        EXPECT_EQ(ALIBCProcRead(fds[0], buf, sizeof buf), 2);
        EXPECT_EQ(errno, 1234);
        EXPECT_STREQ(buf, "x\n");
        t.join();
    }
    {
        // Three interruptions in a row: -1, and errno as the caller left it.
        std::thread t = irq.Start(pthread_self(), 3, fds[1]);
        errno = 4321;
        EXPECT_EQ(ALIBCProcRead(fds[0], buf, sizeof buf), -1);
        EXPECT_EQ(errno, 4321);
        t.join();
        EXPECT_EQ(read(fds[0], buf, sizeof buf), 2);   // the late text
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(ProcFgets, RetriesAfterAnInterruption) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* in = fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    Interrupter irq;
    std::thread t = irq.Start(pthread_self(), 1, fds[1]);
    char buf[8] = {};
    EXPECT_EQ(ALIBCProcFgets(buf, sizeof buf, in), buf);
    t.join();
    close(fds[1]);
    EXPECT_STREQ(buf, "x\n");
    fclose(in);
}

TEST(ProcIo, BadArgumentsAndPlainTransfers) {
    char buf[4] = {};
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCProcRead(-1, buf, 1), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCProcWrite(1, buf, 0), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCProcWrite(1, nullptr, 1), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCProcFgets(buf, 0, stdin), nullptr);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(ALIBCProcWrite(fds[1], "abc", 3), 3);
    EXPECT_EQ(ALIBCProcRead(fds[0], buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
