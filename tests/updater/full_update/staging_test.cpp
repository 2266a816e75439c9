#include "updater/full_update/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "support/appliance.h"
#include "support/full_patch.h"
#include "support/sample_patch.h"
#include "lib/cksum/cksum_check_dir.h"
#include "updater/common/run_context.h"

namespace {

using appliance::Appliance;

constexpr char kPatch[] = "/tmp/patch";

// An appliance with a 64 MiB volume and a patch whose root archive unpacks
// to 3 MiB.
class Staging : public ::testing::Test {
protected:
    void SetUp() override {
        app.AddVolume("/volume1", 64 << 20);
        app.MakeDirs(kPatch);
        auto r =
            app.Run({"/usr/bin/head", "-c", "3145728", "/dev/urandom"}, appliance::OutputTo("/tmp/patch/root.tar"));
        ASSERT_EQ(r.status, 0) << r.err;
        r = app.Run({"/usr/bin/xz", "-0", "-c", "/tmp/patch/root.tar"},
                    appliance::OutputTo("/tmp/patch/hda1.tgz"));
        ASSERT_EQ(r.status, 0) << r.err;
        app.WriteFile("/tmp/patch/packages/a.spk", "pkg\n");
        app.WriteFile("/tmp/patch/indexdb.txz", "idx\n");
    }

    // Free kilobytes on /volume1 as the staging computes them.
    long long FreeKB() {
        auto r = app.RunFn([] {
            struct statfs fs {};
            if (statfs("/volume1", &fs) != 0) return 1;
            printf("%llu", static_cast<unsigned long long>(fs.f_bsize) * fs.f_bavail / 1024);
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        return std::stoll(r.out);
    }

    // The patch's checksum file lists "hda1.tgz" alone; 0 when written.
    int ListOnlyRootArchive() {
        return app.RunFn([] {
            std::string line = testsupport::SampleChecksumLine(kPatch, "hda1.tgz");
            FILE* fp = fopen("/tmp/patch/checksum.ardo", "w");
            if (line.empty() || !fp) return 1;
            fputs(line.c_str(), fp);
            return fclose(fp) == 0 ? 0 : 1;
        }).status;
    }

    // Stages with the given extract sizes; returns the staging's answer.
    int Stage(long long extractKB, long long packagesKB, int decompress) {
        auto r = app.RunFn([&] {
            UPDT_RUN_CONTEXT ctx;
            ctx.patchDir = kPatch;
            UPDT_PATCH_INFO info{};
            info.extractSizeKB = extractKB;
            info.packageExtractSizeKB = packagesKB;
            return UPDTMoveOrExtractPatch(ctx, &info, decompress) == 0 ? 0 : 1;
        });
        return r.status == 0 ? 0 : -1;
    }

    // Whether the volume's checksum file vouches for what it lists, as the
    // next boot would check it.
    bool VolumeVerifies() {
        return app.RunFn([] { return ARDOCksumCheckDir("/volume1", 0) == 0 ? 0 : 1; }).status == 0;
    }

    // What an earlier update left staged and never booted: an archive under
    // one of the staged names with its valid checksum line.
    void EarlierUpdateStaged(const std::string& name = "ArdoUpgrade.tar") {
        app.WriteFile("/volume1/" + name, "an earlier update's root file system\n");
        auto r = app.RunFn([&] {
            std::string line = testsupport::SampleChecksumLine("/volume1", name);
            FILE* fp = fopen("/volume1/checksum.ardo", "w");
            if (line.empty() || !fp) return 1;
            fputs(line.c_str(), fp);
            return fclose(fp) == 0 ? 0 : 1;
        });
        ASSERT_EQ(r.status, 0);
        ASSERT_TRUE(VolumeVerifies());
    }

    bool Logged(const std::string& text) {
        for (const auto& m : app.SyslogMessages())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

    Appliance app;
};

TEST_F(Staging, ExactRoomDecompressesAndOneKilobyteLessMoves) {
    long long free = FreeKB();
    // Exactly total + 10240 KB free: decompressed.
    ASSERT_EQ(Stage(free - 10240 - 100, 100, 0), 0);
    EXPECT_TRUE(app.Exists("/volume1/ArdoUpgrade.tar"));
    EXPECT_FALSE(app.Exists("/volume1/ArdoUpgrade.tar.gz"));
    EXPECT_EQ(app.ReadFile("/volume1/ArdoUpgrade.tar"), app.ReadFile("/tmp/patch/root.tar"));
    EXPECT_EQ(app.ReadFile("/tmp/update.progress").substr(0, 5), "C:70:");

    // One kilobyte short: moved, with the reason logged.
    app.Remove("/volume1/ArdoUpgrade.tar");
    app.Run({"/bin/mv", "/volume1/ArdoUpgradePackages", "/tmp/patch/packages"});
    free = FreeKB();
    ASSERT_EQ(Stage(free - 10240 + 1, 0, 0), 0);
    EXPECT_TRUE(app.Exists("/volume1/ArdoUpgrade.tar.gz"));
    EXPECT_FALSE(app.Exists("/volume1/ArdoUpgrade.tar"));
    EXPECT_FALSE(app.Exists("/tmp/patch/hda1.tgz"));
    EXPECT_TRUE(Logged("Require " + std::to_string(free + 1) + " KB > free space " + std::to_string(free) + " KB"));
}

TEST_F(Staging, ForcedDecompressionChecksumAndCompanions) {
    // -x decompresses whatever the room; the checksum file holds one line
    // that verifies, also after a second staging.
    ASSERT_EQ(Stage(1LL << 40, 0, 1), 0);
    ASSERT_TRUE(app.Exists("/volume1/ArdoUpgrade.tar"));
    EXPECT_TRUE(app.Exists("/volume1/ArdoUpgradePackages/a.spk"));
    EXPECT_TRUE(app.Exists("/volume1/ArdoUpgradeIndexdb.txz"));
    EXPECT_FALSE(app.Exists("/tmp/patch/packages"));
    EXPECT_TRUE(Logged("Decompress hda1.tgz to ArdoUpgrade.tar"));
    EXPECT_TRUE(Logged("checksum of /volume1/ArdoUpgrade.tar is written"));

    app.Run({"/usr/bin/xz", "-0", "-k", "/volume1/ArdoUpgrade.tar"});
    app.Run({"/bin/mv", "/volume1/ArdoUpgrade.tar.xz", "/tmp/patch/hda1.tgz"});
    app.Remove("/volume1/ArdoUpgrade.tar");
    ASSERT_EQ(Stage(3072, 0, 1), 0);
    std::string sums = app.ReadFile("/volume1/checksum.ardo");
    EXPECT_EQ(std::count(sums.begin(), sums.end(), '\n'), 1) << sums;
    EXPECT_EQ(sums.find("ArdoUpgrade.tar "), sums.find(' ', sums.find(' ') + 1) + 1) << sums;
    auto r = app.RunFn([] {
        // Only the staged archive is listed; check it like the next boot.
        return ARDOCksumCheckDir("/volume1", 0) == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << sums;
}

TEST_F(Staging, NoSizesMovesAndMissingArchiveStagesCompanionsOnly) {
    ASSERT_EQ(Stage(0, 0, 0), 0);
    EXPECT_TRUE(Logged("Bad parameters 0"));
    EXPECT_TRUE(app.Exists("/volume1/ArdoUpgrade.tar.gz"));

    // Now the patch has no root archive left: only companions move.
    app.Remove("/volume1/checksum.ardo");
    app.WriteFile("/tmp/patch/ardohdpack_img.txz", "img");
    app.WriteFile("/tmp/update.progress", "P:100:      ");
    ASSERT_EQ(Stage(3072, 0, 1), 0);
    EXPECT_FALSE(app.Exists("/volume1/checksum.ardo"));
    EXPECT_TRUE(app.Exists("/volume1/ArdoUpgradeArdohdpackImg.txz"));
    EXPECT_EQ(app.ReadFile("/tmp/update.progress"), "C:70:       ");
}

TEST_F(Staging, FailedDecompressionLeavesNothing) {
    app.WriteFile("/tmp/patch/hda1.tgz", "this is not an xz stream");
    ASSERT_EQ(Stage(3072, 0, 1), -1);
    for (const char* p : {"/volume1/ArdoUpgrade.tar", "/volume1/ArdoUpgradePackages", "/volume1/checksum.ardo"})
        EXPECT_FALSE(app.Exists(p)) << p;
    EXPECT_TRUE(Logged("UPDTExecute(/usr/bin/xz -cd /tmp/patch/hda1.tgz > /volume1/ArdoUpgrade.tar) fail."));
}

TEST_F(Staging, DecompressionKilledBySignalFails) {
    // An xz that dies by a signal half-way.
    app.InstallScript("/usr/bin/xz", "head -c 1000\nkill -9 $$\n");
    ASSERT_EQ(Stage(3072, 0, 1), -1);
    EXPECT_FALSE(app.Exists("/volume1/ArdoUpgrade.tar"));
}

TEST_F(Staging, CompanionFailureIsNotAStagingFailure) {
    // A read-only volume refuses the moves; the archive is then not staged,
    // but a companion-only patch still stages.
    app.Remove("/tmp/patch/hda1.tgz");
    app.AddVolume("/volume2", 16 << 20, "ext4", true);
    auto r = app.RunFn([] {
        UPDT_RUN_CONTEXT ctx;
        ctx.patchDir = kPatch;
        ctx.volume = "/volume2";
        UPDT_PATCH_INFO info{};
        return UPDTMoveOrExtractPatch(ctx, &info, 0) == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(app.Exists("/tmp/patch/packages/a.spk"));
    EXPECT_TRUE(Logged("mv packages to /volume2/ArdoUpgradePackages fail."));
}

TEST_F(Staging, RemoveStagedFilesKeepsTheChecksumFile) {
    ASSERT_EQ(Stage(3072, 0, 1), 0);
    app.MakeDirs("/volume1/sas_fw_upgrade_tool/bin");
    app.WriteFile("/volume1/ArdoUpgradeArdohdpackImg.txz", "x");
    auto r = app.RunFn([] {
        return UPDTRemoveStagedFiles(UPDT_RUN_CONTEXT{});
    });
    EXPECT_EQ(r.status, 0);
    for (const char* p : {"/volume1/ArdoUpgrade.tar", "/volume1/ArdoUpgradePackages", "/volume1/ArdoUpgradeIndexdb.txz",
                          "/volume1/ArdoUpgradeArdohdpackImg.txz", "/volume1/sas_fw_upgrade_tool"})
        EXPECT_FALSE(app.Exists(p)) << p;
    EXPECT_TRUE(app.Exists("/volume1/checksum.ardo"));
}

// A run cut right after it moved "hda1.tgz" to the volume (no room to
// decompress) leaves the patch without its root archive. The retry stages
// the moved archive when it is still the one the patch's checksum file
// lists, and fails otherwise: never a success whose checksum line names an
// earlier update's archive.
TEST_F(Staging, RetryAfterCutFollowingTheMove) {
    ASSERT_EQ(ListOnlyRootArchive(), 0);
    app.Run({"/bin/cp", "/tmp/patch/hda1.tgz", "/tmp/hda1.tgz"});
    struct Case {
        const char* name;
        std::function<void(Appliance&)> damage;
        int result;
    };
    const Case cases[] = {
        {"intact", [](Appliance&) {}, 0},
        {"one byte changed",
         [](Appliance& a) {
             appliance::RunOptions x;
             x.input = "X";
             a.Run({"/bin/dd", "of=/volume1/ArdoUpgrade.tar.gz", "bs=1", "seek=4000", "conv=notrunc"}, x);
         },
         -1},
        {"gone", [](Appliance& a) { a.Remove("/volume1/ArdoUpgrade.tar.gz"); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.Run({"/bin/mv", "-f", "/tmp/patch/hda1.tgz", "/volume1/ArdoUpgrade.tar.gz"});
        EarlierUpdateStaged();
        c.damage(app);
        ASSERT_EQ(Stage(0, 0, 0), c.result);
        if (c.result == 0) {
            EXPECT_TRUE(VolumeVerifies());
            std::string sums = app.ReadFile("/volume1/checksum.ardo");
            EXPECT_NE(sums.find(" ArdoUpgrade.tar.gz "), std::string::npos) << sums;
            EXPECT_EQ(std::count(sums.begin(), sums.end(), '\n'), 1) << sums;
        } else {
            EXPECT_FALSE(app.Exists("/volume1/ArdoUpgrade.tar.gz"));
            EXPECT_FALSE(app.Exists("/volume1/ArdoUpgrade.tar"));
            EXPECT_TRUE(Logged("hda1.tgz is missing and /volume1/ArdoUpgrade.tar.gz does not match it"));
        }
        app.Run({"/bin/cp", "/tmp/hda1.tgz", "/tmp/patch/hda1.tgz"});
        app.Remove("/volume1/ArdoUpgrade.tar.gz");
        app.Remove("/volume1/ArdoUpgrade.tar");
    }
}

// A cut while the archive is being decompressed: the earlier update's
// checksum line is already gone, so nothing on the volume verifies and the
// half-written "ArdoUpgrade.tar" is never taken for a staged archive.
TEST_F(Staging, CutDuringDecompressionLeavesNoValidLine) {
    EarlierUpdateStaged("ArdoUpgrade.tar.gz");
    // The decompression writes part of the archive, then the run is killed.
    app.InstallScript("/usr/bin/xz", "head -c 200000 /dev/urandom\nkill -9 $PPID\nsleep 1\n");
    auto r = app.RunFn([] {
        UPDT_RUN_CONTEXT ctx;
        ctx.patchDir = kPatch;
        UPDT_PATCH_INFO info{};
        info.extractSizeKB = 3072;
        return UPDTMoveOrExtractPatch(ctx, &info, 1);
    });
    ASSERT_EQ(r.status, 128 + SIGKILL);
    ASSERT_TRUE(app.Exists("/volume1/ArdoUpgrade.tar"));
    EXPECT_FALSE(VolumeVerifies());
}

// The checksum file is replaced, not rewritten in place: a link to the old
// one keeps the old text; the new one has a fixed mode whatever the umask; a
// leftover of a cut run at the temporary name (a link, here) is removed,
// not followed.
TEST_F(Staging, ChecksumFileReplacedWhole) {
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        EarlierUpdateStaged();
        std::string earlier = app.ReadFile("/volume1/checksum.ardo");
        app.Run({"/bin/ln", "-f", "/volume1/checksum.ardo", "/volume1/old.ardo"});
        app.WriteFile("/tmp/victim", "untouched");
        app.Symlink("/tmp/victim", "/volume1/checksum.ardo.tmp");
        auto r = app.RunFn([&] {
            umask(mask);
            UPDT_RUN_CONTEXT ctx;
            ctx.patchDir = kPatch;
            UPDT_PATCH_INFO info{};
            info.extractSizeKB = 3072;
            if (UPDTMoveOrExtractPatch(ctx, &info, 1) != 0) return 1;
            struct stat st {};
            if (stat("/volume1/checksum.ardo", &st) != 0) return 2;
            printf("%o", static_cast<unsigned>(st.st_mode & 07777));
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "644");
        EXPECT_EQ(app.ReadFile("/volume1/old.ardo"), earlier);
        EXPECT_EQ(app.ReadFile("/tmp/victim"), "untouched");
        EXPECT_FALSE(app.Exists("/volume1/checksum.ardo.tmp"));
        EXPECT_TRUE(VolumeVerifies());
        // Ready for the next round: the archive back into the patch.
        app.Run({"/usr/bin/xz", "-0", "-c", "/volume1/ArdoUpgrade.tar"}, appliance::OutputTo("/tmp/patch/hda1.tgz"));
        app.Remove("/volume1/old.ardo");
    }
}

// The whole update, retried after a run that was cut right after moving
// the root archive: it ends with the moved archive staged and verified.
TEST(StagingRetry, FullUpdateAfterCutFollowingTheMove) {
    Appliance app;
    testsupport::PrepareFullUpdate(app);
    std::string patch = testsupport::kPatchDir;
    auto r = app.Run({"/bin/mv", "-f", patch + "/hda1.tgz", "/volume1/ArdoUpgrade.tar.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    app.WriteFile("/volume1/ArdoUpgrade.tar", "an earlier update's root file system\n");
    app.WriteFile("/volume1/checksum.ardo", "1 2 ArdoUpgrade.tar 3 4\n");
    r = app.Run({patch + "/updater"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto verified = app.RunFn([] { return ARDOCksumCheckDir("/volume1", 0) == 0 ? 0 : 1; });
    EXPECT_EQ(verified.status, 0);
    std::string sums = app.ReadFile("/volume1/checksum.ardo");
    EXPECT_NE(sums.find(" ArdoUpgrade.tar.gz "), std::string::npos) << sums;
}

}  // namespace

namespace {

// A root archive moved out of the patch is its only copy: when its
// checksum line cannot be written, the undo does not remove it (it goes
// back into the patch, or stays where it is when it cannot: here the patch
// is on another file system), and the retry stages it.
TEST_F(Staging, UndoKeepsAMovedArchiveThatIsTheOnlyCopy) {
    ASSERT_EQ(ListOnlyRootArchive(), 0);
    const std::string archive = app.ReadFile("/tmp/patch/hda1.tgz");
    // The checksum line's working file cannot be made.
    app.WriteFile("/volume1/checksum.ardo.tmp/in-the-way", "x");
    ASSERT_EQ(Stage(0, 0, 0), -1);
    EXPECT_TRUE(Logged("keep /volume1/ArdoUpgrade.tar.gz: it is the only copy of hda1.tgz"));
    ASSERT_TRUE(app.Exists("/volume1/ArdoUpgrade.tar.gz"));
    EXPECT_TRUE(app.ReadFile("/volume1/ArdoUpgrade.tar.gz") == archive);

    app.Remove("/volume1/checksum.ardo.tmp");
    ASSERT_EQ(Stage(0, 0, 0), 0);
    EXPECT_TRUE(VolumeVerifies());
}

}  // namespace
