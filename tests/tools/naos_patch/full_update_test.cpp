// A patch made by naos-patch create goes through a whole full update on
// the simulated appliance: the updater admits it, installs its boot files
// and GRUB, keeps its recovery copy and stages its root archive.
#include <gtest/gtest.h>

#include <string>

#include "support/appliance.h"
#include "support/full_patch.h"
#include "tests/tools/naos_patch/tool_run.h"

namespace {

using appliance::Appliance;
using testsupport::kPatchDir;

constexpr char kTool[] = "/usr/local/bin/naos-patch";
constexpr char kInputs[] = "/volume1/inputs";

TEST(NaosPatchFullUpdate, CreatedPatchInstalls) {
    Appliance app;
    // The installed system and a hand-made patch, whose files become the
    // inputs of the tool (the root archive as its tar).
    testsupport::FullPatch hand;
    hand.root.segmentBytes = 1 << 20;
    hand.root.segments = 3;
    testsupport::PrepareFullUpdate(app, hand);
    ASSERT_EQ(app.Run({"/bin/mv", kPatchDir, kInputs}).status, 0);
    std::string in = kInputs;
    ASSERT_EQ(app.Run({"/usr/bin/xz", "-dc", in + "/hda1.tgz"}, appliance::OutputTo(in + "/root.tar")).status, 0);
    app.WriteFile(kTool, toolrun::Slurp(NAOS_PATCH_BIN), 0755);

    auto made = app.Run({kTool, "create", kPatchDir, "--model", "ardo_x86_64_qn480", "--version", "7.1", "--build",
                         "42218", "--counter", "1", "--kernel", in + "/zImage", "--ramdisk", in + "/rd.gz",
                         "--updater", in + "/updater", "--stage2", in + "/stage2", "--grub-conf", in + "/grub.conf",
                         "--grub-version", "4", "--root-tar", in + "/root.tar", "--file",
                         "ardofwupgrade=" + in + "/ardofwupgrade", "--block-size", "1048576"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string zImage = app.ReadFile(in + "/zImage"), ramdisk = app.ReadFile(in + "/rd.gz");
    const std::string tar = app.ReadFile(in + "/root.tar");
    app.Remove(kInputs);

    app.ClearSyslog();
    auto r = app.Run({std::string(kPatchDir) + "/updater"});
    std::string log;
    for (const auto& line : app.SyslogMessages()) log += line + "\n";
    ASSERT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("successfully backup image for System Migration"), std::string::npos) << log;
    EXPECT_EQ(app.ReadFile("/tmp/update.progress").substr(0, 4), "R:0:");

    app.Mount("/dev/ardoboot2", "/mnt/boot", "ext2");
    EXPECT_TRUE(app.ReadFile("/mnt/boot/zImage") == zImage);
    EXPECT_TRUE(app.ReadFile("/mnt/boot/rd.gz") == ramdisk);
    app.Umount("/mnt/boot");
    app.Mount("/dev/ardoboot1", "/mnt/factory", "ext2");
    EXPECT_EQ(app.ReadFile("/mnt/factory/GRUB_VER"), "GRUB_VERSION=4\n");
    app.Umount("/mnt/factory");
    EXPECT_TRUE(app.ReadFile("/volume1/ArdoUpgrade.tar") == tar);
    // The recovery copy made from the created patch checks out.
    app.Mount("/dev/md0", "/mnt/root", "ext4");
    auto check = app.Run({std::string(kPatchDir) + "/updater", "-a", "/mnt/root"});
    EXPECT_EQ(check.status, 0) << check.err;
    app.Umount("/mnt/root");
}

}  // namespace
