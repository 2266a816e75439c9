// Delta patches on real data: a pair of root file systems made from Debian
// packages at two versions (bench/make-root-pair.sh), measured side by side
// in one run:
//  - the whole-archive references: "zstd -19 --long=31 --patch-from" and
//    "xdelta3 -9 -B 1 GiB" of NEW.tar against OLD.tar, and the new full
//    patch's root archive "hda1.tgz";
//  - "naos-patch create" of the new patch (time and peak memory), the
//    reference of the delta's making;
//  - the staging of the new full patch with decompression ("-x") in the
//    simulated appliance on 2 CPUs, the reference of the delta's staging;
//  - the delta of the new patch against the old one, when naos-patch makes
//    deltas: its size against each reference (targets 0.6, 0.75 and 6 %)
//    and its making against create (3 times, 2 GiB);
//  - the staging of the delta patch on the same 2 CPUs in an appliance whose
//    root partition holds the old tree, its base checks included (target
//    0.7 times the full patch's staging), and the engine's peak memory
//    while it applies the delta (128 MiB).
// Without a delta verb in naos-patch the references are printed, the
// delta's targets are said to be unchecked, and the status is 2.
//
//   delta_bench PAIRDIR      measure (PAIRDIR from make-root-pair.sh)
//   delta_bench inputs DIR   write the sample boot images and GRUB files
//                            that the pair's patches are created with
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/staging_helpers.h"
#include "corelib/proc_spawn.h"
#include "support/appliance.h"
#include "support/full_patch.h"
#include "support/sample_patch.h"
#include "updater/common/run_context.h"
#include "updater/full_update/delta_patch.h"
#include "updater/full_update/staging.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kZstd[] = "/usr/bin/zstd";
constexpr char kXdelta3[] = "/usr/bin/xdelta3";
constexpr char kModel[] = "ardo_x86_64_qn480";
// The appliance's cores, and the best of this many stagings counts.
constexpr int kApplianceCpus = 2;
constexpr int kStagings = 3;

// What one program took: its exit status, wall time and peak resident
// memory (the largest of it and the children it waited for).
struct Measured {
    int status = -1;
    double seconds = 0;
    double peakMiB = 0;
};

// Standard output to output when given; standard error too when quiet.
Measured Measure(const std::vector<std::string>& argv, const std::string& output = {}, bool quiet = false) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnOptions opts;
    opts.stdinTo = SpawnRedirect::ToNull();
    if (!output.empty()) opts.stdoutTo = SpawnRedirect::ToFile(output);
    if (quiet) opts.stderrTo = SpawnRedirect::ToNull();
    Measured m;
    auto t0 = Clock::now();
    SpawnedChild child = ALIBCSpawn(args[0], args.data(), opts);
    if (!child.Started() || child.StartFailed()) throw std::runtime_error("cannot start " + argv[0]);
    // wait4 for the child's own resource use; the owner has nothing left.
    pid_t pid = child.Release();
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) throw std::runtime_error("wait for " + argv[0] + ": " + strerror(errno));
    m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return m;
}

Measured MustMeasure(const char* what, const std::vector<std::string>& argv, const std::string& output = {}) {
    printf("%s...\n", what);
    fflush(stdout);
    Measured m = Measure(argv, output);
    if (m.status != 0) throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(m.status));
    return m;
}

double MiB(const std::string& path) { return static_cast<double>(fs::file_size(path)) / 1048576.0; }

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The boot images and GRUB files of the tests' sample patch.
int WriteInputs(const std::string& dir) {
    fs::create_directories(dir);
    testsupport::SamplePatch p;
    p.files = {{"zImage", testsupport::kSampleKernelSize},
               {"rd.gz", testsupport::kSampleRamdiskSize},
               {"stage2", 96 * 1024 + 11}};
    if (testsupport::WriteSamplePatch(dir, p) != 0) return 1;
    WriteText(dir + "/grub.conf", "timeout 3\nserial --unit=1 --speed=115200\n");
    return 0;
}

// "naos-patch create" of the pair's new patch, as make-root-pair.sh made
// it, into out.
std::vector<std::string> CreateNew(const std::string& pair, const std::string& inputs, const std::string& out) {
    return {NAOS_PATCH_BIN, "create", out, "--model", kModel, "--version", "7.1", "--build", "42218", "--counter", "2",
            "--kernel", inputs + "/zImage", "--ramdisk", inputs + "/rd.gz", "--updater", UPDATER_BIN, "--stage2",
            inputs + "/stage2", "--grub-conf", inputs + "/grub.conf", "--grub-version", "4", "--root-tar",
            pair + "/NEW.tar", "--no-progress"};
}

// Staging of the new full patch with decompression ("-x") in the simulated
// appliance, on kApplianceCpus CPUs: the best of kStagings, in seconds.
double StageFullPatch(const std::string& pair) {
    const std::string patch = pair + "/NEW-patch", tar = pair + "/NEW.tar";
    uint64_t tarBytes = fs::file_size(tar);
    uint64_t patchBytes = 0;
    for (const auto& e : fs::directory_iterator(patch)) patchBytes += e.file_size();
    appliance::Appliance app;
    app.AddVolume("/volume1", patchBytes + tarBytes + tarBytes / 8 + (64ull << 20));
    benchsupport::Must(app.Run({"/bin/cp", "-r", patch, testsupport::kPatchDir}), "copy of the full patch");
    long long extractKB = static_cast<long long>((tarBytes + 1023) / 1024);
    double best = 1e30;
    for (int i = 0; i < kStagings; i++) {
        sync();
        best = std::min(best, benchsupport::Seconds([&] {
            benchsupport::Stage(app, extractKB, testsupport::kPatchDir, kApplianceCpus);
        }));
    }
    return best;
}

// Staging of the delta patch in dir (its base checks included) on
// kApplianceCpus CPUs, in an appliance of the old tree's version whose root
// partition holds the old tree: the best of kStagings in seconds, and the
// largest peak memory of the staging process in MiB.
std::pair<double, double> StageDeltaPatch(const std::string& pair, const std::string& dir) {
    const std::string oldTar = pair + "/OLD.tar", tar = pair + "/NEW.tar";
    uint64_t tarBytes = fs::file_size(tar), oldBytes = fs::file_size(oldTar), patchBytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) patchBytes += e.file_size();
    appliance::Appliance app;
    // The installed system: the old tree's version on a RAID model, whose
    // root partition is "/dev/md0".
    app.WriteFile("/etc.defaults/VERSION", "majorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"0\"\n"
                                           "productversion=\"7.0\"\nbuildnumber=\"42000\"\n");
    app.WriteFile("/etc.defaults/ardoinfo.conf", "unique=\"" + std::string(kModel) + "\"\nsupportraid=\"yes\"\n");
    app.MakeDirs("/tmp/old-root");
    benchsupport::Must(app.Run({"/bin/tar", "-xf", oldTar, "-C", "/tmp/old-root"}), "unpacking the old tree");
    app.AddBlockDevice("/dev/md0", oldBytes + oldBytes / 4 + (256ull << 20), "ext4", "/tmp/old-root");
    app.Remove("/tmp/old-root");
    app.AddVolume("/volume1", patchBytes + tarBytes + tarBytes / 8 + (64ull << 20));
    benchsupport::Must(app.Run({"/bin/cp", "-r", dir, testsupport::kPatchDir}), "copy of the delta patch");
    // As on an appliance, the root partition is the running system's root:
    // mounted all the time, its files in the page cache as they are there.
    app.Mount("/dev/md0", "/mnt/running", "ext4");
    double best = 1e30, peakMiB = 0;
    for (int i = 0; i < kStagings; i++) {
        sync();
        auto t0 = Clock::now();
        auto r = app.RunFn([] {
            if (!benchsupport::LimitCpus(kApplianceCpus)) return 1;
            UPDT_RUN_CONTEXT ctx;
            ctx.patchDir = testsupport::kPatchDir;
            UPDT_PATCH_INFO info{};
            UPDT_PATCH_AUTH auth;
            if (UPDTCheckDeltaBase(ctx, info, auth) != 0 || UPDTMoveOrExtractPatch(ctx, &info, 1) != 0) return 1;
            rusage ru{};
            getrusage(RUSAGE_SELF, &ru);
            printf("%ld", ru.ru_maxrss);
            return 0;
        });
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        benchsupport::Must(r, "staging of the delta patch");
        best = std::min(best, seconds);
        peakMiB = std::max(peakMiB, static_cast<double>(std::stol(r.out)) / 1024.0);
        app.Remove("/volume1/ArdoUpgrade.tar");
    }
    return {best, peakMiB};
}

// naos-patch makes deltas when it knows the verb.
bool ToolMakesDeltas() {
    Measured m = Measure({NAOS_PATCH_BIN, "delta", "--help"}, "/dev/null", true);
    return m.status == 0;
}

int MeasurePair(const std::string& pair) {
    for (const char* name : {"OLD.tar", "NEW.tar", "NEW-patch/hda1.tgz", ".complete"})
        if (!fs::exists(pair + "/" + name))
            throw std::runtime_error(pair + " has no " + name + ": make it with bench/make-root-pair.sh");
    const std::string work = pair + "/measure";
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string oldTar = pair + "/OLD.tar", newTar = pair + "/NEW.tar";
    printf("pair %s: OLD.tar %.1f MiB, NEW.tar %.1f MiB\n", pair.c_str(), MiB(oldTar), MiB(newTar));

    Measured zstd = MustMeasure("zstd -19 --long=31 --patch-from",
                                {kZstd, "-19", "--long=31", "--patch-from=" + oldTar, newTar, "-o", work + "/zstd.patch",
                                 "-q", "-f"});
    Measured xdelta = MustMeasure("xdelta3 -9 -B 1073741824", {kXdelta3, "-e", "-9", "-B", "1073741824", "-f", "-s",
                                                                oldTar, newTar, work + "/xdelta3.patch"});
    if (WriteInputs(work + "/inputs") != 0) throw std::runtime_error("cannot write the patch inputs");
    Measured create = MustMeasure("naos-patch create of the new patch", CreateNew(pair, work + "/inputs", work + "/NEW-patch"),
                                   "/dev/null");

    printf("staging of the full patch with -x on %d CPUs...\n", kApplianceCpus);
    fflush(stdout);
    double staging = StageFullPatch(pair);

    double zstdMiB = MiB(work + "/zstd.patch"), xdeltaMiB = MiB(work + "/xdelta3.patch");
    double fullMiB = MiB(pair + "/NEW-patch/hda1.tgz");
    printf("zstd --patch-from: %.2f MiB in %.1f s (peak %.0f MiB)\n", zstdMiB, zstd.seconds, zstd.peakMiB);
    printf("xdelta3: %.2f MiB in %.1f s (peak %.0f MiB)\n", xdeltaMiB, xdelta.seconds, xdelta.peakMiB);
    printf("full patch hda1.tgz: %.2f MiB (%.1f %% of NEW.tar)\n", fullMiB, 100.0 * fullMiB / MiB(newTar));
    printf("naos-patch create of the new patch: %.1f s (peak %.0f MiB)\n", create.seconds, create.peakMiB);
    printf("staging of the full patch with -x, %d CPUs: %.2f s (best of %d)\n", kApplianceCpus, staging, kStagings);

    if (!ToolMakesDeltas()) {
        printf("delta: NOT MEASURED, naos-patch makes no deltas yet; its targets (size <= 0.6 x zstd, "
               "<= 0.75 x xdelta3, <= 6 %% of hda1.tgz; staging <= 0.7 x the full patch's with -x; "
               "peak memory <= 128 MiB; making <= 3 x create in <= 2 GiB) are unchecked\n");
        fs::remove_all(work);
        return 2;
    }

    Measured made = MustMeasure("naos-patch delta of the new patch against the old one",
                                {NAOS_PATCH_BIN, "delta", work + "/delta", "--old", pair + "/OLD-patch", "--new",
                                 pair + "/NEW-patch", "--trust", pair + "/trust.conf", "--work-dir", work,
                                 "--no-progress"});
    double deltaMiB = MiB(work + "/delta/hda1.delta");
    printf("delta hda1.delta: %.2f MiB, made in %.1f s (peak %.0f MiB)\n", deltaMiB, made.seconds, made.peakMiB);
    int status = 0;
    auto report = [&status](const char* what, double ratio, double target) {
        bool ok = ratio <= target;
        printf("ratio %s: %.3f (target <= %.3g)%s\n", what, ratio, target, ok ? "" : "  MISSED");
        if (!ok) status = 1;
    };
    report("delta / zstd --patch-from", deltaMiB / zstdMiB, 0.6);
    report("delta / xdelta3", deltaMiB / xdeltaMiB, 0.75);
    report("delta / full hda1.tgz", deltaMiB / fullMiB, 0.06);
    report("delta making / create", made.seconds / create.seconds, 3.0);
    report("delta making peak memory, GiB", made.peakMiB / 1024.0, 2.0);
    printf("staging of the delta patch (base checks included) on %d CPUs...\n", kApplianceCpus);
    fflush(stdout);
    auto [deltaStaging, enginePeakMiB] = StageDeltaPatch(pair, work + "/delta");
    printf("staging of the delta patch, %d CPUs: %.2f s (best of %d), engine peak memory %.0f MiB\n", kApplianceCpus,
           deltaStaging, kStagings, enginePeakMiB);
    report("delta staging / full staging with -x", deltaStaging / staging, 0.7);
    report("engine peak memory applying the delta, MiB", enginePeakMiB, 128);
    fs::remove_all(work);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && strcmp(argv[1], "inputs") == 0) return WriteInputs(argv[2]);
        if (argc == 2 && argv[1][0] != '-') return MeasurePair(argv[1]);
        fprintf(stderr, "usage: delta_bench PAIRDIR | delta_bench inputs DIR\n");
        return 64;
    } catch (const std::exception& e) {
        fprintf(stderr, "delta_bench: %s\n", e.what());
        return 1;
    }
}
