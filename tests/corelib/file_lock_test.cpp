/*
 * Exercises two lock interfaces against real competing processes: named locks requested as bits of
 * one word, and locks on a file given by path. The named-lock tests run a function inside the
 * simulated appliance through Expect, where REQUIRE prints the failed condition and returns 1,
 * which the fixture sees as a bad status. Helper processes built on HoldingProcess take a lock and
 * keep it while the test tries its own request. FreeForOthers probes from outside, because the
 * caller's own table cannot show whether the kernel lock is really gone. The two interfaces report
 * differently: named locks return 0 or -1, locks by path return 1 or 0.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "corelib/error_log_set.h"
#include "corelib/file_lock.h"
#include "tests/support/appliance.h"
#include "tests/support/holding_process.h"
#include "tests/support/temp_dir.h"

// The named locks run in the simulated appliance: their files live at the
// fixed "/run/ardosdk/lock".

namespace {

using appliance::Appliance;

// The low bits of a request carry the flock operation and the remaining bits name the locks, so
// both travel in one word. LOCK_NB in the request does not switch waiting off: the timeout
// argument decides that, as the five-second test below shows.
constexpr uint32_t kShNb = LOCK_SH | LOCK_NB;   // 5
constexpr uint32_t kExNb = LOCK_EX | LOCK_NB;   // 6

// Inside the appliance: reports a failed condition and ends the function.
#define REQUIRE(cond)                                              \
    do {                                                           \
        if (!(cond)) {                                             \
            printf("line %d: %s (err 0x%04X)\n", __LINE__, #cond, ALIBCErrGet()); \
            return 1;                                              \
        }                                                          \
    } while (0)

// Another process that takes named locks with the library and keeps them
// until released.
class OtherProcess : public testsupport::HoldingProcess {
public:
    // The callable first empties the inherited lock table, otherwise a lock held by the test
    // itself would look like a nested hold and the probe would succeed wrongly. Exit code 91 keeps
    // that failure apart from a lock that was merely refused.
    explicit OtherProcess(uint32_t request)
        : HoldingProcess([request] {
              // Like every forked child: the parent's holds are not ours.
              if (ALIBCFileLockCloseAll() != 0) _exit(91);
              return ALIBCFileLock(request, 0) == 0;
          }) {}
    bool Locked() const { return Took(); }
};

// Whether a fresh process could take the locks exclusively right now.
bool FreeForOthers(uint32_t bits) { return OtherProcess(bits | kExNb).Locked(); }

// The steady clock cannot be set back or forward, so the measured waits hold even if the system
// time changes during a test.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The appliance is a member, so each test gets its own, while several Expect calls within one test
// work on the same files.
class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override { app_.MakeDirs("/run/ardosdk/lock"); }
    void Expect(const std::function<int()>& fn) {
        appliance::RunResult r = app_.RunFn(fn);
        // The captured output is attached to the failure because the line printed by REQUIRE is
        // the only trace of which condition failed.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    Appliance app_;
};

TEST_F(FileLockTest, CreatesEveryLockFileReadOnly) {
    Expect([] {
        // Only "host" is requested, yet the loop expects all 28 files: the first request prepares
        // the whole table, not just the named entry.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 0) == 0);
        const char* names[] = {"pw", "gr", "smb", "rc", "host", "exports", "nw", "ardoinfo", "apple", "snmp",
                               "win", "tapebkp", "connect", "usbidmap", "duseruid", "dusergid", "fstab",
                               "hotswap", "space", "ttys1", "srvmgr", "ardomount", "lunbkptask", "lunbkp_env",
                               "pkg", "ftp_currlog", "sshd_refernce", "sftp_currlog"};
        for (const char* name : names) {
            std::string path = std::string("/run/ardosdk/lock/lock_") + name;
            struct stat st;
            REQUIRE(stat(path.c_str(), &st) == 0);
            REQUIRE(S_ISREG(st.st_mode));
            // The mask 07777 includes the setuid, setgid and sticky bits, so the check demands
            // exactly 0444 and no special bits.
            REQUIRE((st.st_mode & 07777) == 0444);
        }
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_HOST) == 0);
        return 0;
    });
    // Without the directory nothing can be locked.
    app_.Remove("/run/ardosdk/lock");
    Expect([] {
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 0) == -1);
        REQUIRE(ALIBCErrGet() == ALIBC_ERR_OPEN);
        return 0;
    });
    // The failed request must not have created the directory on its own.
    EXPECT_FALSE(app_.Exists("/run/ardosdk/lock"));
}

TEST_F(FileLockTest, SharedHoldOfAnotherProcess) {
    Expect([] {
        OtherProcess other(ALIBC_LOCK_HOST | kShNb);
        REQUIRE(other.Locked());
        auto start = std::chrono::steady_clock::now();
        // A timeout of 5 with a limit of one second shows that a compatible request is granted at
        // once and does not sit out its timeout.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 5) == 0);
        REQUIRE(SecondsSince(start) < 1.0);
        // Exclusive is out of reach while the other shares it.
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_HOST) == 0);
        // The test's own shared hold was released just before. With it still in place the refusal
        // could come from the ban on upgrades, not from the other process.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kExNb, 0) == -1);
        REQUIRE(ALIBCErrGet() == ALIBC_ERR_LOCK);
        other.Release();
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kExNb, 0) == 0);
        // An exclusive hold shuts out even a shared request from another process.
        REQUIRE(!OtherProcess(ALIBC_LOCK_HOST | kShNb).Locked());
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_HOST) == 0);
        return 0;
    });
}

TEST_F(FileLockTest, ExclusiveHoldOfAnotherProcessTimesOut) {
    Expect([] {
        OtherProcess other(ALIBC_LOCK_HOST | kExNb);
        REQUIRE(other.Locked());
        // Clearing the recorded error first makes sure that the code checked below was set by this
        // attempt.
        ALIBCErrSet(0, nullptr, 0);
        auto start = std::chrono::steady_clock::now();
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 5) == -1);
        double waited = SecondsSince(start);
        printf("waited %.2f s\n", waited);
        // The timeout counts in seconds. The lower bound of 4.9 allows for clock granularity and
        // the upper bound of 7.0 for retry intervals and a busy machine.
        REQUIRE(waited >= 4.9 && waited < 7.0);
        REQUIRE(ALIBCErrGet() == ALIBC_ERR_LOCK);

        start = std::chrono::steady_clock::now();
        // A timeout of 0 means no waiting: the request fails right away, although the lock is as
        // busy as before.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 0) == -1);
        REQUIRE(SecondsSince(start) < 0.5);
        other.Release();
        // Nothing of the failed attempts is held.
        REQUIRE(FreeForOthers(ALIBC_LOCK_HOST));
        return 0;
    });
}

TEST_F(FileLockTest, WaitsUntilTheOtherReleases) {
    Expect([] {
        auto other = std::make_unique<OtherProcess>(ALIBC_LOCK_PKG | kExNb);
        REQUIRE(other->Locked());
        // The release has to come from a second thread because the main one is blocked inside the
        // lock call.
        std::thread releaser([&other] {
            usleep(300000);
            other->Release();
        });
        auto start = std::chrono::steady_clock::now();
        // A negative timeout keeps waiting until the lock is free. The result is kept in rc and
        // checked only after the join, since REQUIRE returns from the function and destroying a
        // joinable thread would terminate the process.
        int rc = ALIBCFileLock(ALIBC_LOCK_PKG | kExNb, -1);
        double waited = SecondsSince(start);
        releaser.join();
        REQUIRE(rc == 0);
        // The releaser sleeps 0.3 s, but the clock starts after the thread was created, so part of
        // the sleep may already be over. The bound of 0.25 leaves room for that.
        REQUIRE(waited >= 0.25 && waited < 3.0);
        // The probing process lasts only for this expression, so a probe that does get the lock
        // leaves nothing behind for the following steps.
        REQUIRE(!FreeForOthers(ALIBC_LOCK_PKG));
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_PKG) == 0);
        REQUIRE(FreeForOthers(ALIBC_LOCK_PKG));
        return 0;
    });
}

TEST_F(FileLockTest, NestedHoldsAndUpgradeRefusal) {
    Expect([] {
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 0) == 0);
        // Holds are counted per lock: two requests make a count of 2, the first release brings it
        // to 1, and the file stays locked until the count reaches 0.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 0) == 0);
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_HOST) == 0);
        REQUIRE(!FreeForOthers(ALIBC_LOCK_HOST));   // one hold left

        // A shared hold cannot become exclusive: refused at once.
        auto start = std::chrono::steady_clock::now();
        ALIBCErrSet(0, nullptr, 0);
        // Waiting could never help here, because the hold in the way is the caller's own. The
        // timeout of 5 is therefore ignored and the answer comes within half a second.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kExNb, 5) == -1);
        REQUIRE(SecondsSince(start) < 0.5);
        REQUIRE(ALIBCErrGet() == ALIBC_ERR_LOCK);
        // The refusal does not depend on LOCK_NB either: a plain LOCK_EX must not block on the
        // caller's own shared hold.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | LOCK_EX, 0) == -1);

        // The refused requests did not add holds: one release frees it.
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_HOST) == 0);
        REQUIRE(FreeForOthers(ALIBC_LOCK_HOST));
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_HOST) == 0);   // nothing held: nothing to do
        return 0;
    });
}

TEST_F(FileLockTest, FailedRequestReleasesWhatItTook) {
    Expect([] {
        // pw comes before host in the table: it is taken, then host fails.
        OtherProcess other(ALIBC_LOCK_HOST | kExNb);
        REQUIRE(other.Locked());
        // The request is all or nothing: when one lock of the set cannot be had, those taken
        // earlier in the same call are given back before it returns -1.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_PW | ALIBC_LOCK_HOST | kExNb, 0) == -1);
        REQUIRE(FreeForOthers(ALIBC_LOCK_PW));
        // A lock already held keeps exactly its own hold.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_PW | kExNb, 0) == 0);
        // Here the count of pw goes from 1 to 2 and back to 1 when host fails. The single release
        // that follows must then free it, which would fail if the rollback forgot its extra hold,
        // and the rollback must not drop the original one either.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_PW | ALIBC_LOCK_HOST | kExNb, 0) == -1);
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_PW) == 0);
        REQUIRE(FreeForOthers(ALIBC_LOCK_PW));
        other.Release();

        // Several at once, released together.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_PW | ALIBC_LOCK_GR | ALIBC_LOCK_SFTP_CURRLOG | kExNb, 0) == 0);
        REQUIRE(!FreeForOthers(ALIBC_LOCK_GR));
        REQUIRE(!FreeForOthers(ALIBC_LOCK_SFTP_CURRLOG));
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_PW | ALIBC_LOCK_GR | ALIBC_LOCK_SFTP_CURRLOG) == 0);
        // The probe asks for all three in one request, so it succeeds only if none of them is
        // still held.
        REQUIRE(FreeForOthers(ALIBC_LOCK_PW | ALIBC_LOCK_GR | ALIBC_LOCK_SFTP_CURRLOG));
        return 0;
    });
}

TEST_F(FileLockTest, ThreadsHaveTheirOwnTables) {
    Expect([] {
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_FSTAB | kExNb, 0) == 0);
        // The thread reports through a number, since REQUIRE would only return from the lambda: 1
        // means refused as expected, 2 means it wrongly got fstab, 3 means it could not take
        // space.
        int otherThread = 0;
        std::thread([&otherThread] {
            // Its own stream conflicts like another process would.
            otherThread = ALIBCFileLock(ALIBC_LOCK_FSTAB | kExNb, 0) == -1 ? 1 : 2;
            if (ALIBCFileLock(ALIBC_LOCK_SPACE | kExNb, 0) != 0) otherThread = 3;
            // The thread ends holding "space": ending releases it.
        }).join();
        REQUIRE(otherThread == 1);
        // The join has completed by now, and with it the thread's exit cleanup, so space must be
        // free without any unlock call.
        REQUIRE(FreeForOthers(ALIBC_LOCK_SPACE));
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_FSTAB) == 0);
        return 0;
    });
}

TEST_F(FileLockTest, ForkedChildDropsInheritedLocks) {
    Expect([] {
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kExNb, 0) == 0);
        // A forked child shares the parent's open file descriptions, and with them the flock
        // locks. An explicit unlock in the child would release the parent's lock, whereas closing
        // the child's descriptors leaves it in force as long as the parent keeps its own open.
        pid_t child = fork();
        if (child == 0) {
            // The child leaves through _exit with a distinct code for each failure, so it neither
            // runs exit handlers nor flushes output buffers copied from the parent.
            if (ALIBCFileLockCloseAll() != 0) _exit(2);
            // The child's table is empty: the parent's lock stays in force.
            if (ALIBCFileLock(ALIBC_LOCK_HOST | kExNb, 0) != -1) _exit(3);
            _exit(0);
        }
        int status = -1;
        REQUIRE(waitpid(child, &status, 0) == child);
        REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Closing the child's copies released nothing.
        REQUIRE(!FreeForOthers(ALIBC_LOCK_HOST));
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_HOST) == 0);
        REQUIRE(FreeForOthers(ALIBC_LOCK_HOST));
        return 0;
    });
}

}  // namespace

namespace {

using testsupport::TempDir;

// Another process that holds a whole-file lock on a file until it is
// released (or this object goes away).
class OtherHolder : public testsupport::HoldingProcess {
public:
    // The path is captured by reference, so the callable may be used only while the constructor's
    // argument is alive.
    OtherHolder(const std::string& path, int op)
        : HoldingProcess([&path, op] {
              // The descriptor is deliberately left open, because closing it would drop the lock
              // that the helper is supposed to hold.
              int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
              return fd >= 0 && flock(fd, op) == 0;
          }) {}
    bool Locked() const { return Took(); }
};

// Same measurement as SecondsSince, used by the tests that run outside the appliance.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(FileLockByFile, SharedAgainstOtherProcess) {
    TempDir dir;
    std::string path = dir.path() + "/dev.lock";
    OtherHolder other(path, LOCK_SH);
    ASSERT_TRUE(other.Locked());

    int fd = -1;
    // The second argument selects exclusive when it is 1 and shared when it is 0, the third is the
    // timeout in seconds. Two shared locks coexist, so no waiting is needed.
    EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 0, 0, &fd), 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);

    ALIBCErrSet(0, nullptr, 0);
    auto start = std::chrono::steady_clock::now();
    // An exclusive request against a shared holder retries for the full second before it gives up
    // with 0.
    EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 1, 1, &fd), 0);
    double waited = Seconds(start);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_LOCK);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 3.0);
    // The descriptor is handed out even though the lock was not obtained.
    ASSERT_GE(fd, 0);
    // Unlocking also closes the descriptor, and it returns 1 even where the lock was never
    // obtained. A caller has to make this call after a timeout too, or the descriptor leaks.
    EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);

    EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 1, 0, &fd), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);
}

TEST(FileLockByFile, ExclusiveWaitsForRelease) {
    TempDir dir;
    std::string path = dir.path() + "/dev.lock";
    {
        // The inner block ends the holder's life before the next request is made.
        OtherHolder other(path, LOCK_EX);
        ASSERT_TRUE(other.Locked());
        int fd = -1;
        EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 0, 0, &fd), 0);
        EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);
    }
    int fd = -1;
    // With a timeout of 0 there is no grace for a late release: the lock must already be free when
    // the holder's destructor returns.
    ASSERT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 1, 0, &fd), 1);
    // While we hold it exclusive another process cannot even share it.
    OtherHolder blocked(path, LOCK_SH | LOCK_NB);
    // The helper asks with LOCK_NB, since a blocking flock in it could not finish while this test
    // holds the lock.
    EXPECT_FALSE(blocked.Locked());
    EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);
    OtherHolder after(path, LOCK_EX | LOCK_NB);
    EXPECT_TRUE(after.Locked());
}

TEST(FileLockByFile, CreatesFileAndReportsErrors) {
    TempDir dir;
    std::string path = dir.path() + "/new.lock";
    // The umask is fixed so that the expected mode 0644 does not depend on the environment. The
    // call below uses EXPECT, not ASSERT, so the old mask is restored even if it fails.
    mode_t old = umask(022);
    int fd = -1;
    EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 1, 0, &fd), 1);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);
    // The descriptor is gone.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    ALIBCErrSet(0, nullptr, 0);
    // The value 99 makes it visible that a failed open overwrites the output with -1 and does not
    // leave a stale number that a caller might close.
    fd = 99;
    EXPECT_EQ(ALIBCFileLockTimeByFile((dir.path() + "/missing/x.lock").c_str(), 1, 0, &fd), 0);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(ALIBCFileLockTimeByFile(nullptr, 1, 0, &fd), 0);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 1, 0, nullptr), 0);
    // A negative descriptor is rejected as a bad parameter, so passing on the -1 of a failed open
    // is reported, not ignored.
    EXPECT_EQ(ALIBCFileUnlockByFile(-1), 0);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

}  // namespace
