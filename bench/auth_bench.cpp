// Patch authentication, measured in one run:
//  - hashing: the updater's BLAKE2b-256 (auth/file_hash) over the same
//    files as "b2sum -l 256" and "sha256sum", all from the page cache; the
//    updater must be at least 0.9 times as fast as the tool of its hash;
//  - a full update of a signed patch against the same update of the same
//    patch without a trust store (<= 1.03), and started through
//    "updater --launch" (<= 1.05); the flow's fixed wait of five seconds is
//    left out of every time; the sides take turns in every order and the
//    best run of each counts, so that the ratios hold still from one run
//    of the benchmark to the next;
//  - the peak memory (maxrss) of the updater in the launched full update,
//    under 8 MiB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "auth/file_hash.h"
#include "support/appliance.h"
#include "support/full_patch.h"
#include "support/signed_patch.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using appliance::Appliance;
using Clock = std::chrono::steady_clock;

constexpr double kHashTarget = 0.9;
constexpr double kSignedTarget = 1.03;
constexpr double kLaunchTarget = 1.05;
constexpr long kMemoryTargetKB = 8 * 1024;
constexpr double kFixedWaits = 5.0;
// Rounds of the hash comparison, and of the full updates: every order of
// the three sides once.
constexpr int kRounds = 6;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs a program with its output on /dev/null; seconds, or -1.
double TimeTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = Clock::now();
    pid_t pid;
    int status = -1;
    bool ok = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
              status == 0;
    posix_spawn_file_actions_destroy(&fa);
    return ok ? Since(t0) : -1;
}

double TimeOurHash(const std::vector<std::string>& files) {
    auto t0 = Clock::now();
    for (const std::string& f : files) {
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        AuthDigest digest{};
        uint64_t size = 0;
        if (fd < 0 || AuthHashFd(fd, &digest, &size) != 0) return -1;
        close(fd);
    }
    return Since(t0);
}

bool Hashing() {
    if (!AuthSodiumReady()) return false;
    testsupport::TempDir dir;
    std::vector<std::string> files;
    // Four files of 64 MiB of varied bytes, read once so all start cached.
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int n = 0; n < 4; ++n) {
        std::string path = dir.path() + "/file" + std::to_string(n);
        FILE* fp = fopen(path.c_str(), "we");
        for (int m = 0; m < 64 && fp; ++m) {
            block[static_cast<size_t>(m)] = static_cast<char>(n);
            fwrite(block.data(), 1, block.size(), fp);
        }
        if (!fp || fclose(fp) != 0) return false;
        files.push_back(path);
    }
    std::vector<std::string> b2 = {"/usr/bin/b2sum", "-l", "256"}, sha = {"/usr/bin/sha256sum"};
    b2.insert(b2.end(), files.begin(), files.end());
    sha.insert(sha.end(), files.begin(), files.end());
    double ours = 1e9, tB2 = 1e9, tSha = 1e9;
    (void)TimeOurHash(files);  // warms the cache
    for (int i = 0; i < kRounds; ++i) {
        ours = std::min(ours, TimeOurHash(files));
        tB2 = std::min(tB2, TimeTool(b2));
        tSha = std::min(tSha, TimeTool(sha));
    }
    if (ours <= 0 || tB2 <= 0 || tSha <= 0) {
        fprintf(stderr, "a hash run failed\n");
        return false;
    }
    double mb = 256.0;
    printf("hash of 256 MiB: updater BLAKE2b-256 %.0f MB/s, b2sum -l 256 %.0f MB/s, sha256sum %.0f MB/s\n",
           mb / ours, mb / tB2, mb / tSha);
    double ratio = tB2 / ours;
    printf("hash speed ratio vs b2sum: %.2f (target >= %.2f)\n", ratio, kHashTarget);
    return ratio >= kHashTarget;
}

struct Measured {
    int status = -1;
    double seconds = 0;
    long maxrssKB = 0;
};

// Runs argv inside the appliance as the upgrade machinery would and takes
// the program's own peak memory from wait4 (its children not included).
Measured RunMeasured(Appliance& app, const std::vector<std::string>& args) {
    auto r = app.RunFn([&] {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        auto t0 = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir("/tmp") != 0) _exit(127);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        struct rusage ru {};
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 1;
        printf("%d %.6f %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128, Since(t0), ru.ru_maxrss);
        return 0;
    });
    Measured m;
    if (r.status == 0) sscanf(r.out.c_str(), "%d %lf %ld", &m.status, &m.seconds, &m.maxrssKB);
    return m;
}

bool FullUpdates() {
    Appliance app;
    testsupport::FullPatch patch;
    patch.root.segmentBytes = 16 << 20;
    patch.root.minArchiveBytes = 96ull << 20;
    patch.stripUpdater = true;
    testsupport::PrepareFullUpdate(app, patch, 512ull << 20, 384ull << 20);
    testsupport::TestKey key = testsupport::NewTestKey();
    if (app.RunFn([&] { return testsupport::SignPatch(testsupport::kPatchDir, {{&key}, 1}); }).status != 0) return false;
    const std::string trust = testsupport::TrustStoreText(1, {&key});
    app.InstallUpdater("/usr/sbin/updater");
    const std::string program = std::string(testsupport::kPatchDir) + "/updater";

    // The three sides: without a trust store, with one, and launched.
    struct Side {
        bool trusted;
        std::vector<std::string> argv;
        double best = 1e9;
    };
    Side sides[] = {{false, {program, "-x"}},
                    {true, {program, "-x"}},
                    {true, {"/usr/sbin/updater", "--launch", testsupport::kPatchDir, "-x"}}};
    // One warm-up round, then kRounds rounds, each in another of the six
    // orders of the sides: whatever a run leaves to the next one (dirty
    // pages, a warm cache, a drift of the machine) falls on every side in
    // every place alike. The best run of each side counts.
    long peak = 0;
    for (int round = 0; round <= kRounds; ++round) {
        const int first = round % 3, step = (round / 3) % 2 == 0 ? 1 : 2;
        for (int k = 0; k < 3; ++k) {
            Side& side = sides[(first + k * step) % 3];
            if (side.trusted)
                app.WriteFile("/etc.defaults/updater/trust.conf", trust);
            else
                app.Remove("/etc.defaults/updater/trust.conf");
            sync();
            Measured m = RunMeasured(app, side.argv);
            if (m.status != 0) {
                fprintf(stderr, "a full update failed: %d (%s)\n", m.status, side.argv.back().c_str());
                return false;
            }
            if (round == 0) continue;
            side.best = std::min(side.best, m.seconds - kFixedWaits);
            if (side.trusted) peak = std::max(peak, m.maxrssKB);
        }
    }
    const double unsigned_ = sides[0].best, signed_ = sides[1].best, launched = sides[2].best;
    double rs = signed_ / unsigned_, rl = launched / unsigned_;
    printf("full update (fixed waits left out): unsigned %.2f s, signed %.2f s, launched %.2f s\n", unsigned_, signed_,
           launched);
    printf("signed update ratio: %.3f (target <= %.2f)\n", rs, kSignedTarget);
    printf("launched update ratio: %.3f (target <= %.2f)\n", rl, kLaunchTarget);
    printf("updater peak memory: %ld KiB (target < %ld KiB)\n", peak, kMemoryTargetKB);
    return rs <= kSignedTarget && rl <= kLaunchTarget && peak < kMemoryTargetKB;
}

}  // namespace

int main() {
    setsid();
    setpriority(PRIO_PROCESS, 0, -10);
    try {
        bool ok = Hashing();
        ok = FullUpdates() && ok;
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "auth_bench: %s\n", e.what());
        return 1;
    }
}
