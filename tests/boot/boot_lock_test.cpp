#include "boot/boot_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance.h"

namespace {

constexpr uint64_t kPartitionBytes = 8 * 1024 * 1024;

// Inside the appliance: the value of the boot lock, or -1 when it does not
// exist yet.
int SemValue() {
    int id = semget(ARDO_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Inside the appliance: "<device> <type>" of what is mounted at
// "/tmp/bootmnt", or "none".
std::string BootMount() {
    std::ifstream in("/proc/mounts");
    std::string dev, dir, type, rest;
    while (in >> dev >> dir >> type && std::getline(in, rest))
        if (dir == ARDO_BOOT_MOUNT_POINT) return dev + " " + type;
    return "none";
}

// The boot-lock lines of the system log, line numbers removed.
std::vector<std::string> LockLines(appliance::Appliance& a) {
    std::vector<std::string> out;
    for (std::string m : a.SyslogMessages()) {
        const std::string unit = "boot/boot_lock.c(";
        if (m.rfind(unit, 0) == 0) m = "boot/boot_lock.c(N)" + m.substr(m.find(')') + 1);
        out.push_back(m);
    }
    return out;
}

class BootLock : public ::testing::Test {
protected:
    void SetUp() override { a_.SetKernelFile("ardo_install_flag", "0"); }
    appliance::Appliance a_;
};

// A session on an ext2 boot partition: the mount point is created, the lock
// is held and the counter raised while mounted, and both are given back.
TEST_F(BootLock, MountsExt2HoldingLockAndCounter) {
    a_.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, "ext2");
    ASSERT_FALSE(a_.Exists("/tmp/bootmnt"));
    auto r = a_.RunFn([] {
        if (ARDOBootMount() != 0) return 1;
        printf("%s|%s|%d|%d\n", BootMount().c_str(), ReadAll(ARDO_INSTALL_FLAG_FILE).c_str(), SemValue(),
               ARDOBootSemHeld());
        if (ARDOBootUmount() != 0) return 2;
        printf("%s|%s|%d|%d\n", BootMount().c_str(), ReadAll(ARDO_INSTALL_FLAG_FILE).c_str(), SemValue(),
               ARDOBootSemHeld());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/dev/ardoboot2 ext2|1|0|1\nnone|0|1|0\n");
    EXPECT_TRUE(a_.Exists("/tmp/bootmnt"));
    EXPECT_TRUE(LockLines(a_).empty());
    // The lock is the one system-wide set with its fixed key and mode.
    r = a_.RunFn([] {
        struct semid_ds ds;
        int id = semget(ARDO_BOOT_SEM_KEY, 1, 0);
        if (id < 0 || semctl(id, 0, IPC_STAT, &ds) != 0) return 1;
        printf("%lu %o", static_cast<unsigned long>(ds.sem_nsems), ds.sem_perm.mode & 0777);
        return 0;
    });
    EXPECT_EQ(r.out, "1 666");
}

// Mounts that fail give the lock back and leave the counter as it was.
TEST_F(BootLock, FailedMountsGiveTheLockBack) {
    struct Case {
        const char* name;
        const char* fsType;           // of /dev/ardoboot2
        bool busy;                    // already mounted elsewhere, by a tool that skips the lock
        bool mountPointIsFile;
        std::vector<std::string> log;
    } cases[] = {
        // No FAT driver here: the vfat fallback is tried and refused (ENODEV).
        {"fat", "vfat", false, false,
         {"boot/boot_lock.c(N): failed to mount boot device /dev/ardoboot2 /tmp/bootmnt (errno:19)"}},
        {"busy", "ext2", true, false, {}},
        {"no mount point", "ext2", false, true, {"boot/boot_lock.c(N): failed to mkdir."}},
        {"planted link", "ext2", false, false,
         {"boot/boot_lock.c(N): failed to mount boot device /dev/ardoboot2 /tmp/bootmnt (errno:20)"}},
        {"foreign directory", "ext2", false, false,
         {"boot/boot_lock.c(N): failed to mount boot device /dev/ardoboot2 /tmp/bootmnt (errno:1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        appliance::Appliance a;
        a.SetKernelFile("ardo_install_flag", "0");
        a.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, c.fsType);
        if (c.busy) a.Mount("/dev/ardoboot2", "/mnt/elsewhere", "ext2");
        if (c.mountPointIsFile) a.WriteFile("/tmp/bootmnt", "x");
        if (std::string(c.name) == "planted link") {
            a.MakeDirs("/etc/victim");
            a.Symlink("/etc/victim", "/tmp/bootmnt");
        }
        if (std::string(c.name) == "foreign directory") {
            a.MakeDirs("/tmp/bootmnt");
            ASSERT_EQ(a.RunFn([] { return chown("/tmp/bootmnt", 1000, 1000); }).status, 0);
        }
        auto r = a.RunFn([] {
            int rc = ARDOBootMount();
            printf("%d|%s|%d|%d", rc, ReadAll(ARDO_INSTALL_FLAG_FILE).c_str(), SemValue(), ARDOBootSemHeld());
            return 0;
        });
        EXPECT_EQ(r.out, "-1|0|1|0");
        EXPECT_EQ(LockLines(a), c.log);
        if (std::string(c.name) == "planted link") {
            EXPECT_EQ(a.ReadFile("/proc/mounts").find("/dev/ardoboot2"), std::string::npos);
        }
    }
}

// Without the install counter the lock is not kept and nothing is mounted.
TEST_F(BootLock, MissingCounterFailsTheMount) {
    a_.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, "ext2");
    a_.Remove("/proc/sys/kernel/ardo_install_flag");
    auto r = a_.RunFn([] {
        int rc = ARDOBootMount();
        printf("%d|%s|%d", rc, BootMount().c_str(), SemValue());
        return 0;
    });
    EXPECT_EQ(r.out, "-1|none|1");
    EXPECT_EQ(LockLines(a_),
              std::vector<std::string>{"boot/boot_lock.c(N): failed to open /proc/sys/kernel/ardo_install_flag"});
}

// An unmount without a mount, and a second unmount, neither raise the lock
// above 1, nor touch the counter, nor unmount another writer's partition.
TEST_F(BootLock, ReleaseWithoutHoldIsHarmless) {
    a_.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, "ext2");
    a_.SetKernelFile("ardo_install_flag", "7");
    auto r = a_.RunFn([] {
        ARDOBootUmount();
        printf("%d %s|", SemValue(), ReadAll(ARDO_INSTALL_FLAG_FILE).c_str());
        if (ARDOBootMount() != 0) return 1;
        // Another process unmounting while this one holds the partition.
        pid_t pid = fork();
        if (pid == 0) {
            ARDOBootUmount();
            ARDOBootSemRelease();
            _exit(ARDOBootSemSignal() == 1 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        printf("%d %s %d|", SemValue(), BootMount().c_str(), status);
        ARDOBootUmount();
        ARDOBootUmount();
        printf("%d %s", SemValue(), ReadAll(ARDO_INSTALL_FLAG_FILE).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "-1 7|0 /dev/ardoboot2 ext2 0|1 0");
}

// Models whose "kel_naos" is exactly "yes" boot from the first disk.
TEST_F(BootLock, DeviceNamesByModel) {
    struct Case {
        const char* info;
        const char* expected;
    } cases[] = {
        {"kel_naos=\"yes\"\n", "/dev/sda2 /dev/sda1|/dev/sda2 ext2"},
        {"kel_naos=\"Yes\"\n", "/dev/ardoboot2 /dev/ardoboot1|/dev/ardoboot2 ext2"},
        {nullptr, "/dev/ardoboot2 /dev/ardoboot1|/dev/ardoboot2 ext2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info ? c.info : "no file");
        appliance::Appliance a;
        a.SetKernelFile("ardo_install_flag", "0");
        a.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, "ext2");
        a.AddBlockDevice("/dev/sda2", kPartitionBytes, "ext2");
        if (c.info) a.WriteFile("/etc.defaults/ardoinfo.conf", c.info);
        auto r = a.RunFn([] {
            printf("%s %s|", ARDOBootDevPath(), ARDOFactoryDevPath());
            if (ARDOBootMount() != 0) return 1;
            printf("%s", BootMount().c_str());
            return ARDOBootUmount();
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.expected);
    }
}

// A second process that mounts waits until the first has unmounted, and
// then finds what the first wrote; a holder that dies gives the lock back.
TEST_F(BootLock, SecondWriterWaitsForTheFirst) {
    a_.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, "ext2");
    auto r = a_.RunFn([] {
        if (ARDOBootMount() != 0) return 1;
        pid_t pid = fork();
        if (pid == 0) {
            if (ARDOBootMount() != 0) _exit(10);
            std::string seen = ReadAll("/tmp/bootmnt/first");
            ARDOBootUmount();
            _exit(seen == "done" ? 0 : 11);
        }
        usleep(300 * 1000);
        int status = 0;
        bool waiting = waitpid(pid, &status, WNOHANG) == 0;
        std::ofstream("/tmp/bootmnt/first") << "done";
        ARDOBootUmount();
        if (waitpid(pid, &status, 0) != pid) return 2;
        printf("%d %d|", waiting, WIFEXITED(status) ? WEXITSTATUS(status) : -1);

        pid = fork();
        if (pid == 0) _exit(ARDOBootSemWait() == 1 ? 0 : 1);   // dies holding it
        waitpid(pid, &status, 0);
        alarm(5);
        int taken = ARDOBootSemWait();
        printf("%d %d", WEXITSTATUS(status), taken);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 0|0 1");
}

}  // namespace

namespace {

// Inside the appliance: how many mounts are stacked at "/tmp/bootmnt".
int BootMountCount() {
    std::ifstream in("/proc/mounts");
    std::string dev, dir, rest;
    int n = 0;
    while (in >> dev >> dir && std::getline(in, rest)) n += dir == ARDO_BOOT_MOUNT_POINT;
    return n;
}

// What a run that died holding the partition leaves at "/tmp/bootmnt" (the
// kernel gave its lock back) is taken down before the next mount, with one
// line; the next run then mounts and unmounts as usual.
TEST(BootLockStale, MountsLeftByDeadRunsAreTakenDown) {
    struct Case {
        const char* name;
        std::function<void(appliance::Appliance&)> leave;
    } cases[] = {
        {"a run killed while it held the factory partition",
         [](appliance::Appliance& a) {
             auto r = a.RunFn([] {
                 pid_t pid = fork();
                 if (pid == 0) {
                     if (ARDOFactoryMount() == 0) raise(SIGKILL);
                     _exit(1);
                 }
                 int status = 0;
                 waitpid(pid, &status, 0);
                 return WIFSIGNALED(status) ? 0 : 1;
             });
             ASSERT_EQ(r.status, 0) << r.err;
         }},
        {"two mounts stacked",
         [](appliance::Appliance& a) {
             a.Mount("/dev/ardoboot1", "/tmp/bootmnt", "ext2");
             a.Mount("/dev/ardoboot2", "/tmp/bootmnt", "ext2");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        appliance::Appliance a;
        a.SetKernelFile("ardo_install_flag", "0");
        a.AddBlockDevice("/dev/ardoboot1", kPartitionBytes, "ext2");
        a.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, "ext2");
        c.leave(a);
        a.ClearSyslog();
        auto r = a.RunFn([] {
            int rc = ARDOBootMount();
            printf("%d|%s|%d|%d|", rc, BootMount().c_str(), BootMountCount(), SemValue());
            ARDOBootUmount();
            printf("%s|%d", BootMount().c_str(), SemValue());
            return 0;
        });
        EXPECT_EQ(r.out, "0|/dev/ardoboot2 ext2|1|0|none|1");
        EXPECT_EQ(LockLines(a), std::vector<std::string>{"boot/boot_lock.c(N): Unmounted stale mount at /tmp/bootmnt"});
    }
}

}  // namespace
