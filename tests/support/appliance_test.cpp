#include "appliance.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using appliance::Appliance;

TEST(Appliance, FilesAreCopyOnWriteAndPrivate) {
    Appliance app;
    app.WriteFile("/etc.defaults/VERSION", "buildnumber=\"42\"\n");
    EXPECT_EQ(app.ReadFile("/etc.defaults/VERSION"), "buildnumber=\"42\"\n");
    EXPECT_TRUE(app.Exists("/etc.defaults/VERSION"));
    struct stat st {};
    EXPECT_NE(stat("/etc.defaults", &st), 0) << "host must not see appliance files";

    // A symlink in the appliance must resolve inside it, never on the host.
    app.Symlink("/run", "/var/run2");
    app.WriteFile("/var/run2/probe", "x");
    EXPECT_TRUE(app.Exists("/run/probe"));
    EXPECT_NE(stat("/run/probe", &st), 0);

    app.SetKernelFile("ardo_install_flag", "1\n");
    EXPECT_EQ(app.ReadFile("/proc/sys/kernel/ardo_install_flag"), "1\n");
    // Real kernel files stay live beside the invented ones.
    EXPECT_FALSE(app.ReadFile("/proc/sys/kernel/osrelease").empty());
}

TEST(Appliance, RunsProgramsAndCollectsSyslog) {
    Appliance app;
    auto r = app.Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    r = app.Run({"/bin/sh", "-c", "kill -9 $$"});
    EXPECT_EQ(r.status, 128 + 9);

    appliance::RunOptions opts;
    opts.input = "piped\n";
    r = app.Run({"/bin/cat"}, opts);
    EXPECT_EQ(r.out, "piped\n");

    r = app.Run({"/no/such/program"});
    EXPECT_EQ(r.status, 127);

    // More lines than the socket queue holds: the collector drains while the
    // program runs.
    r = app.RunFn([] {
        for (int i = 0; i < 300; i++) syslog(LOG_ERR, "%s:%d line %d", "unit", 7, i);
        syslog(LOG_INFO, "note");
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    auto lines = app.Syslog();
    ASSERT_EQ(lines.size(), 301u);
    EXPECT_EQ(lines[0].priority, 11);
    EXPECT_EQ(lines[0].message, "unit:7 line 0");
    EXPECT_EQ(lines[299].message, "unit:7 line 299");
    EXPECT_EQ(lines[300].priority, 14);

    // The sandbox is its own PID namespace: pid 1 is the keeper.
    r = app.Run({"/bin/cat", "/proc/1/comm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out, "");
}

TEST(Appliance, BlockDevicesVolumesAndDisks) {
    Appliance app;
    app.AddVolume("/volume1", 64 << 20);
    app.AddVolume("/volume2", 32 << 20, "ext4", true);
    app.AddBlockDevice("/dev/ardoboot2", 16 << 20, "ext2");
    app.AddBlockDevice("/dev/md0", 10 << 20);
    app.AddDisk("/dev/sda", 40960, {{2048, 16384, "ext4"}, {18432, 8192, ""}});

    auto r = app.RunFn([] {
        struct statfs fs {};
        if (statfs("/volume1", &fs) != 0) return 1;
        if (static_cast<uint64_t>(fs.f_blocks) * fs.f_bsize < (50u << 20)) return 2;
        if (statfs("/volume2", &fs) != 0 || !(fs.f_flags & ST_RDONLY)) return 3;
        if (mkdir("/tmp/bootmnt", 0755) != 0) return 4;
        if (mount("/dev/ardoboot2", "/tmp/bootmnt", "ext2", 0, nullptr) != 0) return 5;
        if (umount("/tmp/bootmnt") != 0) return 6;
        if (mount("/dev/sda1", "/tmp/bootmnt", "ext4", 0, nullptr) != 0) return 7;
        return umount("/tmp/bootmnt") == 0 ? 0 : 8;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(app.ReadDevice("/dev/md0").size(), 10u << 20);
    EXPECT_EQ(app.ReadDevice("/dev/sda2").size(), 8192u * 512);

    // FAT exists only as an image here: the kernel refuses to mount it.
    app.AddBlockDevice("/dev/ardoboot1", 16 << 20, "vfat");
    r = app.RunFn([] {
        mkdir("/tmp/fat", 0755);
        return mount("/dev/ardoboot1", "/tmp/fat", "vfat", 0, nullptr) == 0 ? 0 : errno;
    });
    EXPECT_EQ(r.status, ENODEV);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The backing file of a loop device, empty when it has none. A freed number
// may be taken again at once by a test running beside this one: a sandbox's
// device is gone when the number no longer shows that sandbox's image.
std::string BackingFile(int n) {
    std::ifstream in("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
    std::string line;
    return in && std::getline(in, line) ? line : std::string();
}

TEST(Appliance, LeavesNothingOnTheHost) {
    std::string mountsBefore = ReadAll("/proc/self/mountinfo");
    std::string semsBefore = ReadAll("/proc/sysvipc/sem");
    std::vector<int> loops;
    std::vector<std::string> images;
    {
        Appliance app;
        app.AddVolume("/volume1", 64 << 20);  // room for the sanitizer build's updater
        app.AddBlockDevice("/dev/ardoboot2", 8 << 20, "ext2");
        app.Mount("/dev/ardoboot2", "/tmp/bootmnt", "ext2");
        app.WriteFile("/tmp/update.progress", "A:-21:      ");
        // A semaphore in the sandbox's IPC namespace.
        auto r = app.Run({"/bin/sh", "-c", "command -v ipcmk >/dev/null && ipcmk -S 1 >/dev/null; exit 0"});
        EXPECT_EQ(r.status, 0);
        app.InstallUpdater("/volume1/upd@te/updater");
        r = app.Run({"/volume1/upd@te/updater", "-h"});
        loops = app.LoopNumbers();
        EXPECT_EQ(loops.size(), 2u);
        for (int n : loops) images.push_back(BackingFile(n));
    }
    // Loop devices clear asynchronously once their last user is gone.
    auto attached = [&](size_t i) { return !images[i].empty() && BackingFile(loops[i]) == images[i]; };
    for (int i = 0; i < 1000; i++) {
        bool any = false;
        for (size_t j = 0; j < loops.size(); j++) any |= attached(j);
        if (!any) break;
        usleep(10000);
    }
    for (size_t j = 0; j < loops.size(); j++) {
        EXPECT_FALSE(images[j].empty()) << "loop" << loops[j] << " had no backing file";
        EXPECT_FALSE(attached(j)) << "loop" << loops[j] << " still attached";
    }
    EXPECT_EQ(ReadAll("/proc/self/mountinfo"), mountsBefore);
    EXPECT_EQ(ReadAll("/proc/sysvipc/sem"), semsBefore);
    struct stat st {};
    for (const char* p : {"/etc.defaults", "/tmp/update.progress", "/var/log/ardoupdate.log", "/tmp/bootmnt", "/volume1"})
        EXPECT_NE(lstat(p, &st), 0) << p << " exists on the host";
}

TEST(Appliance, KilledTestProcessLeavesNothing) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        Appliance app;
        app.AddBlockDevice("/dev/ardoboot2", 8 << 20, "ext2");
        app.Mount("/dev/ardoboot2", "/tmp/bootmnt", "ext2");
        int n = app.LoopNumbers()[0];
        pid_t keeper = app.KeeperPid();
        if (write(pipefd[1], &n, sizeof n) != sizeof n || write(pipefd[1], &keeper, sizeof keeper) != sizeof keeper)
            _exit(1);
        pause();
        _exit(0);
    }
    close(pipefd[1]);
    int n = -1;
    pid_t keeper = -1;
    ASSERT_EQ(read(pipefd[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    ASSERT_EQ(read(pipefd[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
    close(pipefd[0]);
    auto backing = [n] { return BackingFile(n); };
    const std::string image = backing();
    ASSERT_FALSE(image.empty());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The keeper is orphaned to the host's init, which may reap it late or
    // never: a zombie holds no namespace, mount or device and counts as gone.
    auto keeperGone = [&] {
        std::ifstream in("/proc/" + std::to_string(keeper) + "/stat");
        std::string stat;
        if (!in || !std::getline(in, stat)) return true;
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; i++) {
        gone = backing() != image && keeperGone();
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << (backing() == image ? "loop" + std::to_string(n) : std::string("the keeper"))
                      << " outlived a killed test";
}

}  // namespace
