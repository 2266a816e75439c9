// The named locks run in the simulated appliance: their files live at the
// fixed "/run/ardosdk/lock".
#include "corelib/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/appliance.h"
#include "tests/support/holding_process.h"
#include "corelib/error_log_set.h"

namespace {

using appliance::Appliance;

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

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override { app_.MakeDirs("/run/ardosdk/lock"); }
    void Expect(const std::function<int()>& fn) {
        appliance::RunResult r = app_.RunFn(fn);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    Appliance app_;
};

TEST_F(FileLockTest, CreatesEveryLockFileReadOnly) {
    Expect([] {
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
    EXPECT_FALSE(app_.Exists("/run/ardosdk/lock"));
}

TEST_F(FileLockTest, SharedHoldOfAnotherProcess) {
    Expect([] {
        OtherProcess other(ALIBC_LOCK_HOST | kShNb);
        REQUIRE(other.Locked());
        auto start = std::chrono::steady_clock::now();
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 5) == 0);
        REQUIRE(SecondsSince(start) < 1.0);
        // Exclusive is out of reach while the other shares it.
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_HOST) == 0);
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kExNb, 0) == -1);
        REQUIRE(ALIBCErrGet() == ALIBC_ERR_LOCK);
        other.Release();
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kExNb, 0) == 0);
        REQUIRE(!OtherProcess(ALIBC_LOCK_HOST | kShNb).Locked());
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_HOST) == 0);
        return 0;
    });
}

TEST_F(FileLockTest, ExclusiveHoldOfAnotherProcessTimesOut) {
    Expect([] {
        OtherProcess other(ALIBC_LOCK_HOST | kExNb);
        REQUIRE(other.Locked());
        ALIBCErrSet(0, nullptr, 0);
        auto start = std::chrono::steady_clock::now();
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 5) == -1);
        double waited = SecondsSince(start);
        printf("waited %.2f s\n", waited);
        REQUIRE(waited >= 4.9 && waited < 7.0);
        REQUIRE(ALIBCErrGet() == ALIBC_ERR_LOCK);

        start = std::chrono::steady_clock::now();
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
        std::thread releaser([&other] {
            usleep(300000);
            other->Release();
        });
        auto start = std::chrono::steady_clock::now();
        int rc = ALIBCFileLock(ALIBC_LOCK_PKG | kExNb, -1);
        double waited = SecondsSince(start);
        releaser.join();
        REQUIRE(rc == 0);
        REQUIRE(waited >= 0.25 && waited < 3.0);
        REQUIRE(!FreeForOthers(ALIBC_LOCK_PKG));
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_PKG) == 0);
        REQUIRE(FreeForOthers(ALIBC_LOCK_PKG));
        return 0;
    });
}

TEST_F(FileLockTest, NestedHoldsAndUpgradeRefusal) {
    Expect([] {
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 0) == 0);
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kShNb, 0) == 0);
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_HOST) == 0);
        REQUIRE(!FreeForOthers(ALIBC_LOCK_HOST));   // one hold left

        // A shared hold cannot become exclusive: refused at once.
        auto start = std::chrono::steady_clock::now();
        ALIBCErrSet(0, nullptr, 0);
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kExNb, 5) == -1);
        REQUIRE(SecondsSince(start) < 0.5);
        REQUIRE(ALIBCErrGet() == ALIBC_ERR_LOCK);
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
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_PW | ALIBC_LOCK_HOST | kExNb, 0) == -1);
        REQUIRE(FreeForOthers(ALIBC_LOCK_PW));
        // A lock already held keeps exactly its own hold.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_PW | kExNb, 0) == 0);
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_PW | ALIBC_LOCK_HOST | kExNb, 0) == -1);
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_PW) == 0);
        REQUIRE(FreeForOthers(ALIBC_LOCK_PW));
        other.Release();

        // Several at once, released together.
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_PW | ALIBC_LOCK_GR | ALIBC_LOCK_SFTP_CURRLOG | kExNb, 0) == 0);
        REQUIRE(!FreeForOthers(ALIBC_LOCK_GR));
        REQUIRE(!FreeForOthers(ALIBC_LOCK_SFTP_CURRLOG));
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_PW | ALIBC_LOCK_GR | ALIBC_LOCK_SFTP_CURRLOG) == 0);
        REQUIRE(FreeForOthers(ALIBC_LOCK_PW | ALIBC_LOCK_GR | ALIBC_LOCK_SFTP_CURRLOG));
        return 0;
    });
}

TEST_F(FileLockTest, ThreadsHaveTheirOwnTables) {
    Expect([] {
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_FSTAB | kExNb, 0) == 0);
        int otherThread = 0;
        std::thread([&otherThread] {
            // Its own stream conflicts like another process would.
            otherThread = ALIBCFileLock(ALIBC_LOCK_FSTAB | kExNb, 0) == -1 ? 1 : 2;
            if (ALIBCFileLock(ALIBC_LOCK_SPACE | kExNb, 0) != 0) otherThread = 3;
            // The thread ends holding "space": ending releases it.
        }).join();
        REQUIRE(otherThread == 1);
        REQUIRE(FreeForOthers(ALIBC_LOCK_SPACE));
        REQUIRE(ALIBCFileUnlock(ALIBC_LOCK_FSTAB) == 0);
        return 0;
    });
}

TEST_F(FileLockTest, ForkedChildDropsInheritedLocks) {
    Expect([] {
        REQUIRE(ALIBCFileLock(ALIBC_LOCK_HOST | kExNb, 0) == 0);
        pid_t child = fork();
        if (child == 0) {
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
