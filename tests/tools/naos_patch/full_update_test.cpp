// A patch made and signed by naos-patch goes through a whole full update on
// the simulated appliance that trusts the key: the updater admits it,
// installs its boot files and GRUB, runs its "updater_manutil", keeps its
// recovery copy (which -a accepts) and stages its root archive.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/created_patch.h"
#include "support/full_patch.h"

namespace {

using appliance::Appliance;
using testsupport::kPatchDir;

constexpr char kInstalled[] = "/usr/sbin/updater";

void Prepare(Appliance& app, testsupport::CreatedPatch* pMade = nullptr, const testsupport::CreateOptions& options = {}) {
    testsupport::FullPatch hand;
    hand.root.segmentBytes = 1 << 20;
    hand.root.segments = 3;
    testsupport::PrepareFullUpdate(app, hand);
    testsupport::CreatedPatch made = testsupport::RemakeWithTool(app, options);
    if (pMade) *pMade = made;
    app.InstallUpdater(kInstalled);
}

TEST(NaosPatchFullUpdate, CreatedAndSignedPatchInstalls) {
    Appliance app;
    testsupport::CreatedPatch made;
    // The patch's own tool: its checksum line must not come along with that
    // of "updater" into the recovery copy, which leaves the tool out.
    app.WriteFile("/root/updater_manutil", "#!/bin/sh\necho \"$@\" > /tmp/manutil-ran\n", 0755);
    Prepare(app, &made, {.createArgs = {"--file", "updater_manutil=/root/updater_manutil"}});
    auto verified = app.Run({testsupport::kPatchTool, "verify", kPatchDir, "--trust", testsupport::kTrustStore,
                             "--model", "ardo_x86_64_qn480", "--owner-check"});
    EXPECT_EQ(verified.status, 0) << verified.err;

    // Through the verified launch of the installed program, as the upgrade
    // machinery starts it.
    app.ClearSyslog();
    appliance::RunOptions opts;
    opts.cwd = "/tmp";
    auto r = app.Run({kInstalled, "--launch", kPatchDir}, opts);
    std::string log;
    for (const auto& line : app.SyslogMessages()) log += line + "\n";
    ASSERT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("successfully backup image for System Migration"), std::string::npos) << log;
    EXPECT_EQ(log.find("patch refused"), std::string::npos) << log;
    EXPECT_EQ(app.ReadFile("/etc/updater/rollback.floor"), "1\n");
    EXPECT_EQ(app.ReadFile("/tmp/update.progress").substr(0, 4), "R:0:");

    app.Mount("/dev/ardoboot2", "/mnt/boot", "ext2");
    EXPECT_TRUE(app.ReadFile("/mnt/boot/zImage") == made.zImage);
    EXPECT_TRUE(app.ReadFile("/mnt/boot/rd.gz") == made.ramdisk);
    app.Umount("/mnt/boot");
    app.Mount("/dev/ardoboot1", "/mnt/factory", "ext2");
    EXPECT_EQ(app.ReadFile("/mnt/factory/GRUB_VER"), "GRUB_VERSION=4\n");
    app.Umount("/mnt/factory");
    EXPECT_TRUE(app.ReadFile("/volume1/ArdoUpgrade.tar") == made.tar);
    EXPECT_EQ(app.ReadFile("/tmp/manutil-ran"), std::string(kPatchDir) + " /volume1\n");
    // The recovery copy made from the created patch checks out; it holds
    // the program's line, not the tool's.
    app.Mount("/dev/md0", "/mnt/root", "ext4");
    EXPECT_FALSE(app.Exists("/mnt/root/.ardo/patch/updater_manutil"));
    const std::string sums = app.ReadFile("/mnt/root/.ardo/patch/checksum.ardo");
    EXPECT_NE(sums.find(" updater "), std::string::npos) << sums;
    EXPECT_EQ(sums.find("updater_manutil"), std::string::npos) << sums;
    auto check = app.Run({std::string(kPatchDir) + "/updater", "-a", "/mnt/root"});
    EXPECT_EQ(check.status, 0) << check.err;
    app.Umount("/mnt/root");
}

// Two of two: one signature by a key on a SoftHSM2 token, one by an
// encrypted key file. The installed program admits the patch through its
// verified launch, and neither signature alone is enough.
TEST(NaosPatchFullUpdate, PatchSignedByATokenAndAKeyFileInstalls) {
    Appliance app;
    testsupport::CreatedPatch made;
    testsupport::CreateOptions options;
    options.tokenKey = true;
    Prepare(app, &made, options);
    ASSERT_FALSE(made.tokenKeyId.empty());
    std::string sigs = app.ReadFile(std::string(kPatchDir) + "/patch.sig");
    EXPECT_NE(sigs.find("sig " + made.keyId + " "), std::string::npos) << sigs;
    EXPECT_NE(sigs.find("sig " + made.tokenKeyId + " "), std::string::npos) << sigs;
    EXPECT_NE(app.ReadFile(testsupport::kTrustStore).find("threshold 2\n"), std::string::npos);

    // Each signature alone is refused, by the appliance's own check.
    for (const std::string& kept : {made.keyId, made.tokenKeyId}) {
        const std::string copy = "/volume1/one-signature";
        app.Remove(copy);
        ASSERT_EQ(app.Run({"/bin/cp", "-a", kPatchDir, copy}).status, 0);
        size_t at = sigs.find("sig " + kept + " ");
        app.WriteFile(copy + "/patch.sig", "naos-patch-signatures 1\n" + sigs.substr(at, sigs.find('\n', at) + 1 - at));
        auto alone = app.Run({kInstalled, "--verify", copy});
        EXPECT_EQ(alone.status, 40) << kept;
        EXPECT_NE(alone.err.find("signatures of 1 trusted keys, 2 needed"), std::string::npos) << alone.err;
        app.Remove(copy);
    }

    app.ClearSyslog();
    appliance::RunOptions opts;
    opts.cwd = "/tmp";
    auto r = app.Run({kInstalled, "--launch", kPatchDir}, opts);
    std::string log;
    for (const auto& line : app.SyslogMessages()) log += line + "\n";
    ASSERT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("Congratulations!! The update has been completed!!"), std::string::npos) << log;
    EXPECT_EQ(app.ReadFile("/etc/updater/rollback.floor"), "1\n");
    app.Mount("/dev/ardoboot2", "/mnt/boot", "ext2");
    EXPECT_TRUE(app.ReadFile("/mnt/boot/zImage") == made.zImage);
    app.Umount("/mnt/boot");
}

// The tool's verify and the appliance's --verify give the same answer and
// the same reason on every forgery a copy of the patch can carry.
TEST(NaosPatchFullUpdate, ToolAndApplianceAgreeOnForgeries) {
    Appliance app;
    Prepare(app);
    app.WriteFile("/etc/updater/rollback.floor", "1\n");
    const std::string copy = "/volume1/copy";
    auto flip = [&](const std::string& name) {
        return [&app, copy, name] {
            std::string s = app.ReadFile(copy + "/" + name);
            s[s.size() / 2] ^= 0x01;
            app.WriteFile(copy + "/" + name, s);
        };
    };
    struct Case {
        std::string name;
        std::function<void()> forge;
    };
    const std::vector<Case> cases = {
        {"untouched", [] {}},
        {"boot image", flip("zImage")},
        {"root archive", flip("hda1.tgz")},
        {"VERSION", flip("VERSION")},
        {"checksum file", flip("checksum.ardo")},
        {"program", flip("updater")},
        {"file added", [&] { app.WriteFile(copy + "/texts/enu", "x"); }},
        {"file removed", [&] { app.Remove(copy + "/grub.conf"); }},
        {"file replaced by a link", [&] { app.Remove(copy + "/rd.gz"); app.Symlink("zImage", copy + "/rd.gz"); }},
        {"file replaced by a FIFO", [&] { app.Remove(copy + "/stage2"); app.Run({"/usr/bin/mkfifo", copy + "/stage2"}); }},
        {"file replaced by a directory", [&] { app.Remove(copy + "/GRUB_VER"); app.MakeDirs(copy + "/GRUB_VER"); }},
        {"file writable by others", [&] { app.Run({"/bin/chmod", "o+w", copy + "/rd.gz"}); }},
        {"file of another user", [&] { app.Chown(copy + "/VERSION"); }},
        {"unknown key", [&] {
             app.Remove(copy + "/patch.sig");
             app.Run({testsupport::kPatchTool, "keygen", "--unencrypted", "/root/maker/other"});
             app.Run({testsupport::kPatchTool, "sign", copy, "--key", "/root/maker/other.key"});
         }},
        {"signature of another patch's manifest", [&] {
             std::string m = app.ReadFile(copy + "/patch.manifest");
             app.WriteFile(copy + "/patch.manifest", m.replace(m.find("counter 1"), 9, "counter 3"));
         }},
        {"counter below the floor", [&] { app.WriteFile("/etc/updater/rollback.floor", "2\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.Remove(copy);
        app.WriteFile("/etc/updater/rollback.floor", "1\n");
        ASSERT_EQ(app.Run({"/bin/cp", "-a", kPatchDir, copy}).status, 0);
        c.forge();
        auto appliance = app.Run({kInstalled, "--verify", copy});
        auto tool = app.Run({testsupport::kPatchTool, "verify", copy, "--trust", testsupport::kTrustStore, "--model",
                             "ardo_x86_64_qn480", "--floor-file", "/etc/updater/rollback.floor", "--owner-check"});
        if (c.name == "untouched") {
            EXPECT_EQ(appliance.status, 0) << appliance.err;
            EXPECT_EQ(tool.status, 0) << tool.err;
            continue;
        }
        EXPECT_EQ(appliance.status, 40) << appliance.err;
        EXPECT_EQ(tool.status, 40) << tool.err;
        const std::string marker = "refused: ";
        size_t at = tool.err.find(marker);
        ASSERT_NE(at, std::string::npos) << tool.err;
        std::string reason = tool.err.substr(at + marker.size());
        if (!reason.empty() && reason.back() == '\n') reason.pop_back();
        EXPECT_NE(appliance.err.find(reason), std::string::npos) << "tool: " << reason << "\nappliance: " << appliance.err;
    }
}

}  // namespace
