#include "updater/full_update/staging.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/appliance.h"
#include "lib/cksum/cksum_check_dir.h"
#include "updater/cli/run_context.h"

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

}  // namespace
