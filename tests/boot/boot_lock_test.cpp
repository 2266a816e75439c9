#include "boot/boot_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <fstream>
#include <regex>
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
        bool mountPointUnusable;
        std::vector<std::string> log;
    } cases[] = {
        // No FAT driver here: the vfat fallback is tried and refused (ENODEV).
        {"fat", "vfat", false, false,
         {"boot/boot_lock.c(N): failed to mount boot device /dev/ardoboot2 /tmp/bootmnt (errno:19)"}},
        {"busy", "ext2", true, false, {}},
        // A mount point that cannot be made: another user's directory with
        // a file system mounted in it is not emptied.
        {"no mount point", "ext2", false, true, {"boot/boot_lock.c(N): failed to mkdir."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        appliance::Appliance a;
        a.SetKernelFile("ardo_install_flag", "0");
        a.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, c.fsType);
        if (c.busy) a.Mount("/dev/ardoboot2", "/mnt/elsewhere", "ext2");
        if (c.mountPointUnusable) {
            a.MakeDirs("/tmp/bootmnt/sub");
            a.Chown("/tmp/bootmnt");
            a.Mount("tmpfs", "/tmp/bootmnt/sub", "tmpfs");
        }
        auto r = a.RunFn([] {
            int rc = ARDOBootMount();
            printf("%d|%s|%d|%d", rc, ReadAll(ARDO_INSTALL_FLAG_FILE).c_str(), SemValue(), ARDOBootSemHeld());
            return 0;
        });
        EXPECT_EQ(r.out, "-1|0|1|0");
        EXPECT_EQ(LockLines(a), c.log);
    }
}

// Runs fn as uid 1000 in a child and waits for it (inside the appliance):
// the child's exit status, or -1.
int AsUser(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0) _exit(99);
        _exit(fn());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// "<type> <uid> <mode>" of the entry at path, not following a link.
std::string Entry(const char* szPath) {
    struct stat st;
    if (lstat(szPath, &st) != 0) return "none";
    const char* type = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "other";
    char buf[64];
    snprintf(buf, sizeof buf, "%s %u %o", type, static_cast<unsigned>(st.st_uid), st.st_mode & 07777);
    return buf;
}

// Whatever another user left at "/tmp/bootmnt" is removed, never followed,
// and the mount point made anew as root's, mode 0700 whatever the umask:
// the mount then succeeds.
TEST_F(BootLock, PlantedMountPointIsMadeAnew) {
    struct Case {
        const char* name;
        std::function<void(appliance::Appliance&)> plant;
    } cases[] = {
        {"another user's directory",
         [](appliance::Appliance& a) {
             a.WriteFile("/tmp/bootmnt/theirs", "x");
             a.Chown("/tmp/bootmnt/theirs");
             a.Chown("/tmp/bootmnt");
         }},
        {"a link",
         [](appliance::Appliance& a) {
             a.WriteFile("/etc/victim/keep", "kept");
             a.Symlink("/etc/victim", "/tmp/bootmnt");
             a.Chown("/tmp/bootmnt");
         }},
        {"a FIFO",
         [](appliance::Appliance& a) {
             ASSERT_EQ(a.Run({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/usr/bin/mkfifo",
                              "/tmp/bootmnt"})
                           .status,
                       0);
         }},
        {"a directory of root's open to all", [](appliance::Appliance& a) { a.MakeDirs("/tmp/bootmnt", 0777); }},
    };
    for (const Case& c : cases) {
        for (mode_t mask : {0000, 0022, 0077}) {
            SCOPED_TRACE(std::string(c.name) + " umask " + std::to_string(mask));
            appliance::Appliance a;
            a.SetKernelFile("ardo_install_flag", "0");
            a.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, "ext2");
            c.plant(a);
            a.ClearSyslog();
            auto r = a.RunFn([mask] {
                umask(mask);
                int rc = ARDOBootMount();
                std::string mounted = BootMount();
                ARDOBootUmount();
                printf("%d|%s|%s", rc, mounted.c_str(), Entry(ARDO_BOOT_MOUNT_POINT).c_str());
                return 0;
            });
            EXPECT_EQ(r.out, "0|/dev/ardoboot2 ext2|dir 0 700");
            EXPECT_TRUE(LockLines(a).empty());
            if (std::string(c.name) == "a link") {
                EXPECT_EQ(a.ReadFile("/etc/victim/keep"), "kept");
            }
        }
    }
}

// A boot lock another user could hold or change at will is not waited for
// and not trusted: a set another user made, one another user's process
// holds, or one left taken by a process gone without undo. The mount fails
// at once, as when the lock is refused, and the counter stays.
TEST_F(BootLock, LockOfAnotherUserIsRefused) {
    struct Case {
        const char* name;
        std::function<int()> plant;   // inside, as root; returns a pid to end afterwards, or 0
        const char* line;             // the first line, pid replaced by P
    } cases[] = {
        {"made by another user",
         [] {
             return AsUser([] {
                        int id = semget(ARDO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
                        return id >= 0 && semctl(id, 0, SETVAL, 1) == 0 ? 0 : 1;
                    }) == 0
                        ? 0
                        : -1;
         },
         "boot/boot_lock.c(N): The boot lock I was made by uid 1000 and is owned by uid 1000: not trusted"},
        {"held by another user",
         [] {
             int id = semget(ARDO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
             if (id < 0 || semctl(id, 0, SETVAL, 1) != 0) return -1;
             int ready[2];
             if (pipe(ready) != 0) return -1;
             pid_t pid = fork();
             if (pid == 0) {
                 if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0) _exit(99);
                 struct sembuf op = {0, -1, SEM_UNDO};
                 if (semop(id, &op, 1) != 0) _exit(98);
                 (void)!write(ready[1], "x", 1);
                 pause();
                 _exit(0);
             }
             char ch;
             return read(ready[0], &ch, 1) == 1 ? pid : -1;
         },
         "boot/boot_lock.c(N): The boot lock is held by pid P of uid 1000: not taken"},
        {"left taken without undo",
         [] {
             int id = semget(ARDO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
             if (id < 0 || semctl(id, 0, SETVAL, 1) != 0) return -1;
             return AsUser([id] {
                        struct sembuf op = {0, -1, 0};
                        return semop(id, &op, 1) == 0 ? 0 : 1;
                    }) == 0
                        ? 0
                        : -1;
         },
         "boot/boot_lock.c(N): The boot lock is held by pid P, which is gone: not taken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        appliance::Appliance a;
        a.SetKernelFile("ardo_install_flag", "0");
        a.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, "ext2");
        a.ClearSyslog();
        auto r = a.RunFn([&c] {
            pid_t holder = c.plant();
            if (holder < 0) return 90;
            time_t start = time(nullptr);
            int rc = ARDOBootMount();
            long seconds = time(nullptr) - start;
            printf("%d|%s|%s|%d", rc, BootMount().c_str(), ReadAll(ARDO_INSTALL_FLAG_FILE).c_str(), seconds <= 3);
            if (holder > 0) kill(holder, SIGKILL);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "-1|none|0|1");
        std::vector<std::string> lines = LockLines(a);
        ASSERT_FALSE(lines.empty());
        std::string first = std::regex_replace(lines[0], std::regex("lock [0-9]+ was"), "lock I was");
        first = std::regex_replace(first, std::regex("pid [0-9]+"), "pid P");
        EXPECT_EQ(first, c.line);
        EXPECT_EQ(lines.back(), "Wait fail");
    }
}

// Another user who sets the lock free while root holds it does not get a
// second writer let in by root's release: the release finds the lock
// changed and leaves it at 1 instead of raising it to 2. The counter is
// lowered all the same.
TEST_F(BootLock, LockSetFreeByAnotherUserIsNotRaisedTwice) {
    a_.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, "ext2");
    auto r = a_.RunFn([] {
        if (ARDOBootMount() != 0) return 1;
        int set = AsUser([] {
            int id = semget(ARDO_BOOT_SEM_KEY, 1, 0);
            return id >= 0 && semctl(id, 0, SETVAL, 1) == 0 ? 0 : 1;
        });
        ARDOBootUmount();
        printf("%d|%d|%s|%s|%d", set, SemValue(), BootMount().c_str(), ReadAll(ARDO_INSTALL_FLAG_FILE).c_str(),
               ARDOBootSemHeld());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0|1|none|0|0");
    std::vector<std::string> lines = LockLines(a_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("The boot lock was changed by pid "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" while held (value 1): not given back"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Signal fail");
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
