// A patch made and signed by naos-patch goes through a whole full update on
// the simulated appliance that trusts the key: the updater admits it,
// installs its boot files and GRUB, keeps its recovery copy and stages its
// root archive.
#include <gtest/gtest.h>

#include <string>

#include "support/appliance.h"
#include "support/created_patch.h"
#include "support/full_patch.h"

namespace {

using appliance::Appliance;
using testsupport::kPatchDir;

TEST(NaosPatchFullUpdate, CreatedAndSignedPatchInstalls) {
    Appliance app;
    testsupport::FullPatch hand;
    hand.root.segmentBytes = 1 << 20;
    hand.root.segments = 3;
    testsupport::PrepareFullUpdate(app, hand);
    testsupport::CreatedPatch made = testsupport::RemakeWithTool(app);
    auto verified = app.Run({testsupport::kPatchTool, "verify", kPatchDir, "--trust", testsupport::kTrustStore,
                             "--model", "ardo_x86_64_qn480", "--owner-check"});
    EXPECT_EQ(verified.status, 0) << verified.err;

    app.ClearSyslog();
    auto r = app.Run({std::string(kPatchDir) + "/updater"});
    std::string log;
    for (const auto& line : app.SyslogMessages()) log += line + "\n";
    ASSERT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("successfully backup image for System Migration"), std::string::npos) << log;
    EXPECT_EQ(app.ReadFile("/tmp/update.progress").substr(0, 4), "R:0:");

    app.Mount("/dev/ardoboot2", "/mnt/boot", "ext2");
    EXPECT_TRUE(app.ReadFile("/mnt/boot/zImage") == made.zImage);
    EXPECT_TRUE(app.ReadFile("/mnt/boot/rd.gz") == made.ramdisk);
    app.Umount("/mnt/boot");
    app.Mount("/dev/ardoboot1", "/mnt/factory", "ext2");
    EXPECT_EQ(app.ReadFile("/mnt/factory/GRUB_VER"), "GRUB_VERSION=4\n");
    app.Umount("/mnt/factory");
    EXPECT_TRUE(app.ReadFile("/volume1/ArdoUpgrade.tar") == made.tar);
    // The recovery copy made from the created patch checks out.
    app.Mount("/dev/md0", "/mnt/root", "ext4");
    auto check = app.Run({std::string(kPatchDir) + "/updater", "-a", "/mnt/root"});
    EXPECT_EQ(check.status, 0) << check.err;
    app.Umount("/mnt/root");
}

}  // namespace
