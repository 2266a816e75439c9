#include "updater/full_update/capacity.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <algorithm>
#include <map>
#include <string>

#include "support/appliance.h"
#include "support/temp_dir.h"
#include "support/syslog_text.h"
#include "updater/common/run_context.h"

namespace {

using appliance::Appliance;

constexpr char kPatch[] = "/tmp/patch";
constexpr char kModel[] = "ardo_x86_64_qn480";

using testsupport::KeyValues;

// An installed system, a patch and an old-style partition tool whose first
// output line for "-N<n>" the test chooses.
class Capacity : public ::testing::Test {
protected:
    void SetUp() override {
        System(25556);
        Patch(1024, 0, kModel);
        Partitions("/dev/sda1 2048 532129 530082 83", "/dev/sda3 1333332 2000000 666669 83");
    }

    void System(int build, const std::string& info = "") {
        app.WriteFile("/etc.defaults/VERSION",
                      KeyValues({{"majorversion", "6"}, {"minorversion", "2"}, {"buildphase", "3"},
                                 {"productversion", "6.2.3"}, {"buildnumber", std::to_string(build)}}));
        app.WriteFile("/etc.defaults/ardoinfo.conf", std::string("unique=\"") + kModel + "\"\n" + info);
    }

    void Patch(long long extractKB, long long packagesKB, const std::string& unique) {
        Patch(std::to_string(extractKB), std::to_string(packagesKB), unique);
    }
    // Sizes as the record's text, which comes from outside.
    void Patch(const std::string& extract, const std::string& packages, const std::string& unique,
               const std::string& indexdb = "0") {
        app.WriteFile(std::string(kPatch) + "/VERSION",
                      KeyValues({{"unique", unique},
                                 {"majorversion", "7"},
                                 {"minorversion", "1"},
                                 {"buildphase", "0"},
                                 {"productversion", "7.1"},
                                 {"buildnumber", "42218"},
                                 {"extractsize", extract},
                                 {"packageextractsize", packages},
                                 {"indexdbextractsize", indexdb},
                                 {"ardohdpackimgextractsize", "0"}}));
    }

    void Partitions(const std::string& sys, const std::string& next) {
        app.InstallScript("/sbin/sfdisk",
                          "for a; do case $a in -N*) n=${a#-N};; esac; done\n"
                          "case $n in\n"
                          "1|5) echo '" + sys + "';;\n"
                          "3|7) echo '" + next + "';;\n"
                          "esac\n");
    }

    // CheckPackageSize with the patch record's extract size printed.
    int Check(int netInstall) {
        auto r = app.RunFn([&] {
            UPDT_RUN_CONTEXT ctx;
            ctx.netInstall = netInstall != 0;
            ctx.patchDir = kPatch;
            UPDT_PATCH_INFO info{};
            int status = CheckPackageSize(ctx, netInstall, &info);
            printf("%lld", static_cast<long long>(info.extractSizeKB));
            return status;
        });
        lastExtract = r.out;
        return r.status;
    }

    std::string Message() {
        return app.Exists("/tmp/update.message") ? app.ReadFile("/tmp/update.message") : "";
    }

    std::vector<std::string> Log() { return testsupport::LogTexts(app.Syslog(), "updater"); }

    Appliance app;
    std::string lastExtract;
};

TEST_F(Capacity, ResizableSystemPartitionRoom) {
    // 530082 sectors, next partition beyond sector 1333331: 361431 KB.
    Patch(351191, 0, kModel);
    EXPECT_EQ(Check(0), 0);
    EXPECT_EQ(lastExtract, "351191");
    Patch(351192, 0, kModel);
    EXPECT_EQ(Check(0), 16);
    EXPECT_EQ(Message(),
              "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files and restore "
              "to factory default.\"\n");
    auto log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "System Partition is not sufficient. (361431 < 361432)"), log.end());

    // Next partition at 1333331: not resizable, 530082 / 2 = 265041 KB.
    Partitions("/dev/sda1 2048 532129 530082 83", "/dev/sda3 1333331 2000000 666669 83");
    Patch(254801, 0, kModel);
    EXPECT_EQ(Check(0), 0);
    Patch(254802, 0, kModel);
    EXPECT_EQ(Check(0), 16);
    log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "System Partition is not resizeable. (1333331)"), log.end());

    // No line from the partition tool.
    Partitions("", "");
    app.InstallScript("/sbin/sfdisk", "exit 1\n");
    EXPECT_EQ(Check(0), 16);
    log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "RCPartitionConfigs(/dev/sda1) failed"), log.end());
}

TEST_F(Capacity, RaidModelCountsOnlyTheDevice) {
    System(25556, "supportraid=\"yes\"\n");
    app.AddBlockDevice("/dev/md0", 20 << 20);  // 20480 KB
    app.InstallScript("/sbin/sfdisk", "exit 1\n");
    Patch(20480 - 10240, 0, kModel);
    EXPECT_EQ(Check(0), 0);
    Patch(20480 - 10240 + 1, 0, kModel);
    EXPECT_EQ(Check(0), 16);
}

TEST_F(Capacity, RulesModelAndUnreadablePatch) {
    Patch(1024, 0, "ardo_other_model");
    EXPECT_EQ(Check(0), 12);
    auto log = testsupport::LogTexts(app.Syslog(), "updater_util");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        std::string("Org Unique = [") + kModel + "], New Unique=[ardo_other_model]"),
              log.end());

    System(7000);
    Patch(1024, 0, kModel);
    EXPECT_EQ(Check(0), 20);

    // A patch without a record ends the check with the reader's code, with
    // the record zeroed.
    app.Remove(std::string(kPatch) + "/VERSION");
    EXPECT_EQ(Check(0), 7);
    EXPECT_EQ(lastExtract, "0");
}

// Sizes from outside: a size beyond any disk is refused for room however it
// is written (it must not wrap into a small need), a negative size makes the
// record invalid.
TEST_F(Capacity, HugeAndNegativeSizes) {
    const std::string room =
        "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files and restore to "
        "factory default.\"\n";
    struct Case {
        std::string extract, package, indexdb;
        int status;
        std::string message;
    } cases[] = {
        {"99999999999999999999", "0", "0", 16, room},  // saturates
        {"9223372036854775800", "0", "0", 16, room},   // the margin would wrap it
        {"-1", "0", "0", 7, ""},
        {"1024", "-5", "0", 7, ""},
        {"1024", "0", "-9223372036854775808", 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extract + " " + c.package + " " + c.indexdb);
        app.Remove("/tmp/update.message");
        Patch(c.extract, c.package, kModel, c.indexdb);
        EXPECT_EQ(Check(0), c.status);
        EXPECT_EQ(Message(), c.message);
    }
}

// Old systems are admitted only from the installer; there the volume room
// check runs and the system on the disk is checked too.
class CapacityNetInstall : public Capacity {
protected:
    void SetUp() override {
        Capacity::SetUp();
        System(7277);
        app.AddDisk("/dev/sda", 8192, {{2048, 4096, "ext4"}});
    }
    long long FreeKB(const std::string& path) {
        auto r = app.RunFn([&] {
            struct statfs fs {};
            if (statfs(path.c_str(), &fs) != 0) return 1;
            printf("%llu", static_cast<unsigned long long>(fs.f_bsize) * fs.f_bavail / 1024);
            return 0;
        });
        return std::stoll(r.out);
    }
};

TEST_F(CapacityNetInstall, VolumeRoomMustBeStrictlyMore) {
    app.AddVolume("/volume1", 32 << 20);
    long long free = FreeKB("/volume1");
    // Twice the package size must be strictly less than the free room: the
    // smallest need not below it is refused.
    long long package = (free + 1) / 2;
    Patch(1024, package, kModel);
    EXPECT_EQ(Check(1), 16);
    char number[32];
    snprintf(number, sizeof number, "%.2f", static_cast<double>(2 * package / 1024 + 1));
    EXPECT_EQ(Message(), std::string("extramsg=\"Insufficient capacity for update. Please make sure the volume has at "
                                     "least ") + number + " MB available.\"\n");
    auto log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"),
              log.end());
    Patch(1024, (free - 1) / 2, kModel);
    EXPECT_EQ(Check(1), 0);
    // "/tmpRoot" is released again.
    EXPECT_EQ(app.Run({"/bin/grep", "-c", "/tmpRoot", "/proc/mounts"}).out, "0\n");
}

// On old systems a package size beyond the disk is refused for the volume too.
TEST_F(CapacityNetInstall, HugePackageSizeIsRefusedForVolumeRoom) {
    app.AddVolume("/volume1", 16 << 20);
    Patch("1024", "99999999999999999999", kModel);
    EXPECT_EQ(Check(1), 16);
    EXPECT_NE(Message().find("Insufficient capacity for update."), std::string::npos) << Message();
    Patch("1024", "4611686018427387904", kModel);  // twice this wraps to a negative need
    EXPECT_EQ(Check(1), 16);
}

TEST_F(CapacityNetInstall, OnlyExternalOrReadOnlyVolumesPass) {
    app.AddVolume("/volumeUSB1", 16 << 20);
    app.AddVolume("/volume1", 16 << 20, "ext4", true);
    Patch(1024, 1 << 30, kModel);
    EXPECT_EQ(Check(1), 0);
    // A newer build needs no volume room at all.
    app.Umount("/volumeUSB1");
    app.Umount("/volume1");
    app.AddVolume("/volume2", 16 << 20);
    System(7278);
    EXPECT_EQ(Check(1), 0);
}

TEST_F(CapacityNetInstall, SystemOnDiskIsChecked) {
    System(7278);
    app.AddVolume("/volume1", 16 << 20);
    // Empty disk: passes.
    EXPECT_EQ(Check(1), 0);
    // A newer system on the disk than the patch: refused by the build order.
    app.Mount("/dev/sda1", "/mnt", "ext4");
    app.WriteFile("/mnt/etc.defaults/VERSION",
                  KeyValues({{"majorversion", "7"}, {"minorversion", "2"}, {"buildphase", "0"},
                             {"productversion", "7.2"}, {"buildnumber", "50000"}}));
    app.WriteFile("/mnt/etc.defaults/ardoinfo.conf", std::string("unique=\"") + kModel + "\"\n");
    app.Umount("/mnt");
    EXPECT_EQ(Check(1), 10);

    // No disk to mount: 5.
    app.InstallScript("/bin/mount", "exit 32\n");
    EXPECT_EQ(Check(1), 5);
}

}  // namespace
