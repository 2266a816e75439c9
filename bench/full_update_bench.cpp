// A whole full update of a sample patch with a root archive of at least
// 200 MB, in the simulated appliance, against the work it cannot avoid,
// measured in the same run: the bare decompression of the root archive
// (the same xz command onto the same volume) plus one copy of the boot
// images onto the boot partition and one read of them, each output synced to
// the disk as a durable update must leave it. The flow's own fixed
// wait (five seconds before the boot images are verified) is not counted.
#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/full_patch.h"

extern char** environ;

namespace {

using appliance::Appliance;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 1.10;
constexpr double kFixedWaits = 5.0;
constexpr uint64_t kMinArchive = 200ull << 20;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool CopyFile(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    static char buf[1 << 20];
    ssize_t n = 0;
    while (ok && (n = read(in, buf, sizeof buf)) > 0) ok = write(out, buf, static_cast<size_t>(n)) == n;
    ok = ok && n == 0 && fsync(out) == 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok;
}

// Flushes a file written by another process, then its directory.
bool SyncFile(const std::string& path) {
    bool ok = true;
    for (const std::string& p : {path, path.substr(0, path.rfind('/'))}) {
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ok = ok && fd >= 0 && fsync(fd) == 0;
        if (fd >= 0) close(fd);
    }
    return ok;
}

bool ReadFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static char buf[1 << 20];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
    }
    close(fd);
    return n == 0;
}

// The unavoidable work, inside the appliance; prints its seconds.
double Unavoidable(Appliance& app) {
    app.Mount("/dev/ardoboot2", "/mnt/bench", "ext2");
    auto r = app.RunFn([] {
        std::string patch = testsupport::kPatchDir;
        auto t0 = Clock::now();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/volume1/bench.tar", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string src = patch + "/hda1.tgz";
        const char* argv[] = {"/usr/bin/xz", "-cd", "-T0", src.c_str(), nullptr};
        pid_t pid;
        int status = -1;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0)
            return 1;
        posix_spawn_file_actions_destroy(&fa);
        if (!SyncFile("/volume1/bench.tar")) return 1;
        for (const char* name : {"zImage", "rd.gz"})
            if (!CopyFile(patch + "/" + name, std::string("/mnt/bench/bench.") + name) ||
                !ReadFile(std::string("/mnt/bench/bench.") + name))
                return 1;
        printf("%.6f\n", Since(t0));
        unlink("/volume1/bench.tar");
        unlink("/mnt/bench/bench.zImage");
        unlink("/mnt/bench/bench.rd.gz");
        return 0;
    });
    app.Umount("/mnt/bench");
    if (r.status != 0) throw std::runtime_error("unavoidable work failed: " + r.err);
    return std::stod(r.out);
}

}  // namespace

// The measurements are only comparable when they get the same share of the
// machine. Other work on it (builds, other tests) takes a varying share, so
// the benchmark runs in a session of its own whose scheduling group gets a
// higher weight; the baseline and the update run at the same priority.
void RaisePriority() {
    setsid();
    FILE* group = fopen("/proc/self/autogroup", "we");
    if (group) {
        fprintf(group, "-10");
        fclose(group);
    }
    setpriority(PRIO_PROCESS, 0, -10);
}

int main() {
    RaisePriority();
    try {
        Appliance app;
        testsupport::FullPatch patch;
        patch.root.segmentBytes = 16 << 20;
        patch.root.minArchiveBytes = kMinArchive;
        printf("preparing the sample patch (root archive >= %llu MB)...\n",
               static_cast<unsigned long long>(kMinArchive >> 20));
        fflush(stdout);
        uint64_t tarBytes = testsupport::PrepareFullUpdate(app, patch, 3 * (kMinArchive * 2), 2 * kMinArchive * 2);
        std::string archive = std::string(testsupport::kPatchDir) + "/hda1.tgz";
        printf("root archive: %.1f MB, tar %.1f MB\n", std::filesystem::file_size(app.HostPath(archive)) / 1048576.0, tarBytes / 1048576.0);

        // Every measurement starts from settled file systems: nothing the
        // set-up or an earlier measurement wrote is still waiting to be
        // flushed.
        sync();
        double before = Unavoidable(app);
        sync();
        auto t0 = Clock::now();
        auto r = app.Run({std::string(testsupport::kPatchDir) + "/updater"});
        double update = Since(t0);
        if (r.status != 0) {
            fprintf(stderr, "the full update failed with %d\n", r.status);
            return 1;
        }
        sync();
        double after = Unavoidable(app);
        double unavoidable = (before + after) / 2;
        double ratio = (update - kFixedWaits) / unavoidable;
        printf("full update: %.2f s (fixed waits %.2f s); unavoidable work: %.2f s (%.2f s, %.2f s)\n", update,
               kFixedWaits, unavoidable, before, after);
        printf("full update ratio: %.2f (target <= %.2f)\n", ratio, kTarget);
        return ratio <= kTarget ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "full_update_bench: %s\n", e.what());
        return 1;
    }
}
