// A delta patch on the appliance, through the verified launch as the
// upgrade machinery runs it: on the base it was made for it stages the very
// tar the full patch stages with -x; a base that differs, a forged delta, a
// cut and an I/O fault while it rebuilds the tar are handled as the table
// says, and the engine's memory stays bounded on a file larger than one
// patch.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "lib/cksum/cksum_check_dir.h"
#include "support/appliance.h"
#include "support/created_patch.h"
#include "support/cut_sweep.h"
#include "support/delta_patch.h"
#include "support/full_patch.h"
#include "delta/delta_format.h"

namespace {

using appliance::Appliance;
using testsupport::kPatchDir;

constexpr char kInstalled[] = "/usr/sbin/updater";
// The updater's pauses return at once (its children too).
const std::vector<std::string> kSkipPauses = {"-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e",
                                              "trace=clock_nanosleep", "-e", "inject=clock_nanosleep:retval=0"};

std::string Log(Appliance& a) {
    std::string log;
    for (const auto& line : a.SyslogMessages()) log += line + "\n";
    return log;
}

// The installed updater launches the patch's, as the upgrade machinery does
// (under strace when options are given: a cut or a fault).
appliance::RunResult Launch(Appliance& a, const std::vector<std::string>& args = {},
                            const std::vector<std::string>& strace = {}) {
    std::vector<std::string> argv = {kInstalled, "--launch", kPatchDir};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!strace.empty()) {
        std::vector<std::string> traced = {"/usr/bin/strace"};
        traced.insert(traced.end(), strace.begin(), strace.end());
        traced.push_back("--");
        traced.insert(traced.end(), argv.begin(), argv.end());
        return a.Run(traced, testsupport::TracedInTmp());
    }
    return a.Run(argv, testsupport::InTmp());
}

// The progress record up to its second colon.
std::string Progress(Appliance& a) {
    std::string p = a.ReadFile("/tmp/update.progress");
    return p.substr(0, p.find(':', 2));
}

std::string BootZImage(Appliance& a) {
    a.Mount("/dev/ardoboot2", "/mnt/boot", "ext2");
    std::string image = a.ReadFile("/mnt/boot/zImage");
    a.Umount("/mnt/boot");
    return image;
}

// Changes the installed root partition (mounted for the change only).
void OnInstalled(Appliance& a, const std::function<void(const std::string&)>& change) {
    a.Mount("/dev/md0", "/mnt/installed", "ext4");
    change("/mnt/installed/");
    a.Umount("/mnt/installed");
}

class DeltaUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        made = testsupport::PrepareDeltaUpdate(app);
        app.InstallUpdater(kInstalled);
        previousZImage = testsupport::PreviousBootFile("zImage");
    }

    // The update completed: the staged tar is the full patch's, with its
    // checksum line, and the recovery copy passes -a.
    void ExpectCompleted(const appliance::RunResult& r) {
        std::string log = Log(app);
        ASSERT_EQ(r.status, 0) << r.err << log;
        EXPECT_EQ(Progress(app), "R:0");
        EXPECT_TRUE(app.ReadFile("/volume1/ArdoUpgrade.tar") == made.tar);
        std::string line = app.ReadFile("/volume1/checksum.ardo");
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(app.RunFn([] { return ARDOCksumCheckDir("/volume1", 0) == 0 ? 0 : 1; }).status, 0) << line;
        EXPECT_FALSE(app.Exists("/volume1/ArdoUpgrade.tar.gz"));
        app.Mount("/dev/md0", "/mnt/root", "ext4");
        EXPECT_FALSE(app.Exists("/mnt/root/.ardo/patch/hda1.delta"));
        auto check = app.Run({std::string(kPatchDir) + "/updater", "-a", "/mnt/root"});
        EXPECT_EQ(check.status, 0) << check.err;
        app.Umount("/mnt/root");
    }

    // Refused in admission: the status, A, nothing written anywhere.
    void ExpectRefused(const appliance::RunResult& r, int status, const std::string& logged) {
        std::string log = Log(app);
        EXPECT_EQ(r.status, status) << r.err << log;
        EXPECT_EQ(Progress(app), "A:-" + std::to_string(status));
        EXPECT_NE(log.find(logged), std::string::npos) << log;
        EXPECT_FALSE(app.Exists("/volume1/ArdoUpgrade.tar"));
        EXPECT_FALSE(app.Exists("/volume1/ardob@ckup"));
        EXPECT_TRUE(BootZImage(app) == previousZImage);
        app.Mount("/dev/md0", "/mnt/root", "ext4");
        EXPECT_FALSE(app.Exists("/mnt/root/.ardo"));
        app.Umount("/mnt/root");
    }

    Appliance app;
    testsupport::DeltaPatch made;
    std::string previousZImage;
};

// Without and with -x: the tar either way, byte for byte the full patch's
// (the second run is the same update again, on new boot media).
TEST_F(DeltaUpdate, OnItsBaseStagesTheFullPatchsTar) {
    EXPECT_LT(made.deltaBytes * 10, made.fullBytes) << made.deltaBytes << " " << made.fullBytes;
    // The changelog and the jmod go as their inflated views: the engine
    // deflates them again, byte for byte.
    EXPECT_NE(made.summary.find("; 2 of them as their inflated view"), std::string::npos) << made.summary;
    ExpectCompleted(Launch(app, {}, kSkipPauses));
    EXPECT_NE(Log(app).find("Rebuild ArdoUpgrade.tar from hda1.delta"), std::string::npos);
    app.ClearSyslog();
    ExpectCompleted(Launch(app, {"-x"}, kSkipPauses));
}

// On an appliance the root partition is the running system's root, mounted
// read-write: a second mount must share it, and the check's is made
// read-only by itself. The update completes, and a refusal still writes
// nothing.
TEST_F(DeltaUpdate, TheRootPartitionMountedAsTheRunningSystemsRoot) {
    app.Mount("/dev/md0", "/mnt/running", "ext4");
    ExpectCompleted(Launch(app, {}, kSkipPauses));
    EXPECT_TRUE(app.Exists("/mnt/running/.ardo/patch/zImage"));
    std::string prog = app.ReadFile(std::string("/mnt/running/") + testsupport::kDeltaChangedFile);
    std::string changed = prog;
    changed[3] ^= 1;
    app.WriteFile(std::string("/mnt/running/") + testsupport::kDeltaChangedFile, changed, 0755);
    // The next run is refused before it writes: the staged tar stays.
    const std::string staged = app.ReadFile("/volume1/ArdoUpgrade.tar");
    app.ClearSyslog();
    auto r = Launch(app, {}, kSkipPauses);
    EXPECT_EQ(r.status, 45) << r.err;
    EXPECT_EQ(Progress(app), "A:-45");
    EXPECT_NE(Log(app).find("installed file /usr/bin/prog differs"), std::string::npos) << Log(app);
    EXPECT_TRUE(app.ReadFile("/volume1/ArdoUpgrade.tar") == staged);
}

// An installed system that is not the delta's base: refused in admission,
// nothing written, the user told to install the full patch, one line
// naming what differs.
TEST_F(DeltaUpdate, AnotherBaseIsRefusedBeforeAnythingIsWritten) {
    const std::string changed = testsupport::kDeltaChangedFile;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change, undo;
        const char* logged;
    };
    std::string original;
    const std::vector<Case> cases = {
        {"one referenced file changed",
         [&](const std::string& root) {
             original = app.ReadFile(root + changed);
             std::string s = original;
             s[7] ^= 1;
             app.WriteFile(root + changed, s, 0755);
         },
         [&](const std::string& root) { app.WriteFile(root + changed, original, 0755); },
         "delta patch refused: installed file /usr/bin/prog differs from the one the patch expects"},
        {"one referenced file missing",
         [&](const std::string& root) { app.Run({"/bin/mv", root + changed, root + "usr/bin/prog.away"}); },
         [&](const std::string& root) { app.Run({"/bin/mv", root + "usr/bin/prog.away", root + changed}); },
         "delta patch refused: installed file /usr/bin/prog is missing"},
        {"one referenced file replaced by a link",
         [&](const std::string& root) {
             app.Run({"/bin/mv", root + changed, root + "usr/bin/prog.away"});
             app.Symlink("prog.away", root + changed);
         },
         [&](const std::string& root) {
             app.Remove(root + changed);
             app.Run({"/bin/mv", root + "usr/bin/prog.away", root + changed});
         },
         "delta patch refused: installed file /usr/bin/prog is a link"},
        {"a directory on its way replaced by a link",
         [&](const std::string& root) {
             app.Run({"/bin/mv", root + "usr/lib", root + "usr/lib.away"});
             app.Symlink("lib.away", root + "usr/lib");
         },
         [&](const std::string& root) {
             app.Remove(root + "usr/lib");
             app.Run({"/bin/mv", root + "usr/lib.away", root + "usr/lib"});
         },
         "where its directory usr/lib should be"},
        {"another version's base",
         [&](const std::string&) {
             original = app.ReadFile("/etc.defaults/VERSION");
             std::string v = original;
             v.replace(v.find("25556"), 5, "25557");
             app.WriteFile("/etc.defaults/VERSION", v);
         },
         [&](const std::string&) { app.WriteFile("/etc.defaults/VERSION", original); },
         "delta patch refused: it applies to 6.2 build 25556, this system is 6.2 build 25557"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnInstalled(app, c.change);
        app.ClearSyslog();
        app.Remove("/tmp/update.message");
        ExpectRefused(Launch(app, {}, kSkipPauses), 45, c.logged);
        EXPECT_NE(app.ReadFile("/tmp/update.message").find("install the full update package"), std::string::npos);
        OnInstalled(app, c.undo);
    }
    // Each change undone, the same patch installs.
    ExpectCompleted(Launch(app, {}, kSkipPauses));
}

// The delta file is a file of the signed patch like any other.
TEST_F(DeltaUpdate, AForgedDeltaIsRefusedByTheAuthentication) {
    const std::string delta = std::string(kPatchDir) + "/hda1.delta";
    const std::string original = app.ReadFile(delta);
    // Another delta patch's delta: the same pair made again at another level.
    ASSERT_EQ(app.Run({testsupport::kPatchTool, "delta", "/root/maker/other", "--old", testsupport::kBasePatchDir, "--new",
                       testsupport::kFullPatchDir, "--trust", testsupport::kTrustStore, "--level", "1", "--work-dir",
                       testsupport::kMakerDir})
                  .status,
              0);
    const std::string other = app.ReadFile("/root/maker/other/hda1.delta");
    ASSERT_NE(other, original);
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string flipped = original;
    flipped[flipped.size() / 2] ^= 1;
    const std::vector<Case> cases = {
        {"one byte changed", flipped},
        {"truncated", original.substr(0, original.size() - 100)},
        {"another delta", other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.WriteFile(delta, c.bytes);
        app.ClearSyslog();
        ExpectRefused(Launch(app, {}, kSkipPauses), 40, "patch refused: file hda1.delta");
    }
    app.WriteFile(delta, original);

    // A manifest signed with delta lines that the delta file does not state.
    const std::string manifestPath = std::string(kPatchDir) + "/patch.manifest";
    const std::string manifest = app.ReadFile(manifestPath), signatures = app.ReadFile(std::string(kPatchDir) + "/patch.sig");
    std::string forged = manifest;
    size_t at = forged.find("delta-base 6.2 25556 ");
    ASSERT_NE(at, std::string::npos) << manifest;
    forged.replace(at, 21, "delta-base 6.2 25557 ");
    app.WriteFile(manifestPath, forged);
    app.Remove(std::string(kPatchDir) + "/patch.sig");
    ASSERT_EQ(app.Run({testsupport::kPatchTool, "sign", kPatchDir, "--key", std::string(testsupport::kMakerDir) + "/maker.key"})
                  .status,
              0);
    app.ClearSyslog();
    ExpectRefused(Launch(app, {}, kSkipPauses), 45, "hda1.delta does not match the manifest's delta lines");
    app.WriteFile(manifestPath, manifest);
    app.WriteFile(std::string(kPatchDir) + "/patch.sig", signatures);
    ExpectCompleted(Launch(app, {}, kSkipPauses));
}

// A cut while the tar is rebuilt, before it is synced and before its
// checksum line is switched in; each time the same command again (after a
// reboot) gets past that point, and the volume never holds a checksum line
// for a tar that is not whole. Then a write of the tar fails: the tar is
// removed, the update fails with 26 in C and the boot media are rolled back;
// the same command once more completes.
TEST_F(DeltaUpdate, ACutOrAFaultWhileStagingThenTheSameCommandCompletes) {
    const std::vector<std::string> baseline = testsupport::MountPoints(app);
    struct Cut {
        const char* name;
        std::vector<std::string> strace;
    };
    auto at = [](const char* path, const char* calls, const char* action) {
        return std::vector<std::string>{"-qq", "-o", "/dev/null", "-P", path, "-e", std::string("trace=") + calls, "-e",
                                        std::string("inject=") + calls + ":" + action};
    };
    const std::vector<Cut> cuts = {
        {"writing the tar", at("/volume1/ArdoUpgrade.tar", "write", "signal=KILL:when=1")},
        {"syncing the tar", at("/volume1/ArdoUpgrade.tar", "fsync", "signal=KILL:when=1")},
        {"switching its checksum line in",
         at("/volume1/checksum.ardo.tmp", "rename,renameat,renameat2", "signal=KILL:when=1")},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        app.ClearSyslog();
        auto r = Launch(app, {}, c.strace);
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.err << Log(app);
        testsupport::KillEverything(app);
        testsupport::Reboot(app, baseline);
        if (app.Exists("/volume1/checksum.ardo")) {
            EXPECT_EQ(app.RunFn([] { return ARDOCksumCheckDir("/volume1", 0) == 0 ? 0 : 1; }).status, 0);
        }
    }

    // The boot images this run finds (the cut runs installed them) are the
    // ones the late path puts back.
    const std::string bootBefore = BootZImage(app);
    app.ClearSyslog();
    auto failed = Launch(app, {}, at("/volume1/ArdoUpgrade.tar", "write", "error=EIO:when=1"));
    std::string log = Log(app);
    EXPECT_EQ(failed.status, 26) << failed.err << log;
    EXPECT_EQ(Progress(app), "C:-26");
    EXPECT_NE(log.find("Failed to rebuild /volume1/ArdoUpgrade.tar: writing ArdoUpgrade.tar: Input/output error"),
              std::string::npos)
        << log;
    EXPECT_FALSE(app.Exists("/volume1/ArdoUpgrade.tar"));
    EXPECT_TRUE(BootZImage(app) == bootBefore);

    app.ClearSyslog();
    ExpectCompleted(Launch(app, {}, kSkipPauses));
}

// A file three times larger than one patch may read: the engine rebuilds it
// in segments and its peak memory stays within 128 MiB.
TEST(DeltaMemory, AFileLargerThanOnePatchIsRebuiltInBoundedMemory) {
    Appliance app;
    testsupport::DeltaPatchOptions options;
    options.bigFileBytes = 3ull * DELTA_MAX_PATCH_BASE;
    options.volumeBytes = 400ull << 20;
    options.systemBytes = 192ull << 20;
    testsupport::DeltaPatch made = testsupport::PrepareDeltaUpdate(app, options);
    EXPECT_LT(made.deltaBytes, 1u << 20);
    app.InstallUpdater(kInstalled);
    // GNU time reports the largest resident set of what it started (a
    // process forked from the test itself would count the test's memory).
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", "/tmp/peak", "/usr/bin/strace"};
    argv.insert(argv.end(), kSkipPauses.begin(), kSkipPauses.end());
    argv.insert(argv.end(), {"--", kInstalled, "--launch", kPatchDir});
    auto r = app.Run(argv, testsupport::TracedInTmp());
    ASSERT_EQ(r.status, 0) << r.err << Log(app);
    const long peakKiB = std::stol(app.ReadFile("/tmp/peak"));
    EXPECT_LT(peakKiB, 128 * 1024) << peakKiB;
    EXPECT_TRUE(app.ReadFile("/volume1/ArdoUpgrade.tar") == made.tar);
}

}  // namespace
