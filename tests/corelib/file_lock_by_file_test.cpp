/*
 * Tests ALIBCFileLockTimeByFile and ALIBCFileUnlockByFile against a second process, because
 * whether a lock excludes others can only be seen from outside. OtherHolder takes a flock on the
 * same path and keeps it until it is destroyed, while the test tries shared and exclusive locks
 * with different waiting times. The lock call returns 1 or 0 and passes out a descriptor, which
 * has to go to the unlock call even when the lock was not obtained.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "corelib/error_log_set.h"
#include "tests/support/holding_process.h"
#include "tests/support/temp_dir.h"
#include "corelib/file_lock.h"

namespace {

using testsupport::TempDir;

// Another process that holds a whole-file lock on a file until it is
// released (or this object goes away).
class OtherHolder : public testsupport::HoldingProcess {
public:
    OtherHolder(const std::string& path, int op)
        : HoldingProcess([&path, op] {
              // The descriptor is left open on purpose, since closing it would release the lock.
              int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
              return fd >= 0 && flock(fd, op) == 0;
          }) {}
    bool Locked() const { return Took(); }
};

// Uses the steady clock, so that a change of the system time cannot distort the measured wait.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(FileLockByFile, SharedAgainstOtherProcess) {
    TempDir dir;
    std::string path = dir.path() + "/dev.lock";
    OtherHolder other(path, LOCK_SH);
    ASSERT_TRUE(other.Locked());

    int fd = -1;
    // The second argument chooses shared (0) or exclusive (1), the third the seconds to wait. Two
    // shared locks can exist together, so this succeeds at once.
    EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 0, 0, &fd), 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);

    ALIBCErrSet(0, nullptr, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 1, 1, &fd), 0);
    double waited = Seconds(start);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_LOCK);
    // The lower bound leaves a little room for timer rounding, the upper one for a busy machine.
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 3.0);
    // The descriptor is handed out even though the lock was not obtained.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);

    EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 1, 0, &fd), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);
}

TEST(FileLockByFile, ExclusiveWaitsForRelease) {
    TempDir dir;
    std::string path = dir.path() + "/dev.lock";
    {
        // The inner block limits the holder's life: its lock ends there, so the exclusive attempt
        // below can succeed without waiting.
        OtherHolder other(path, LOCK_EX);
        ASSERT_TRUE(other.Locked());
        int fd = -1;
        EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 0, 0, &fd), 0);
        EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);
    }
    int fd = -1;
    ASSERT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 1, 0, &fd), 1);
    // While we hold it exclusive another process cannot even share it.
    OtherHolder blocked(path, LOCK_SH | LOCK_NB);
    EXPECT_FALSE(blocked.Locked());
    EXPECT_EQ(ALIBCFileUnlockByFile(fd), 1);
    OtherHolder after(path, LOCK_EX | LOCK_NB);
    EXPECT_TRUE(after.Locked());
}

TEST(FileLockByFile, CreatesFileAndReportsErrors) {
    TempDir dir;
    std::string path = dir.path() + "/new.lock";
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
    // A recognisable value shows that a failed open really stores -1.
    fd = 99;
    EXPECT_EQ(ALIBCFileLockTimeByFile((dir.path() + "/missing/x.lock").c_str(), 1, 0, &fd), 0);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(ALIBCFileLockTimeByFile(nullptr, 1, 0, &fd), 0);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ALIBCFileLockTimeByFile(path.c_str(), 1, 0, nullptr), 0);
    EXPECT_EQ(ALIBCFileUnlockByFile(-1), 0);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

}  // namespace
