// Boot image install with its checksum merge, on a real ext2 boot partition
// in the appliance.
#include "updater/boot_media/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot_lock.h"
#include "support/appliance.h"
#include "support/boot_partition.h"
#include "support/sample_patch.h"
#include "support/syslog_text.h"
#include "updater/common/run_context.h"
#include "updater/common/sync_tool.h"

namespace {

// The run context of the code under test, set inside the appliance.
UPDT_RUN_CONTEXT g_ctx;

using appliance::Appliance;
using appliance::RunResult;
using testsupport::LogTexts;
using testsupport::SamplePatch;

constexpr const char* kPatchDir = testsupport::kBootPatchDir;
constexpr uint64_t kBootBytes = 32 * 1024 * 1024;

// The boot files of an earlier update, as the boot partition holds them.
SamplePatch OldBoot() {
    SamplePatch old;
    old.seed = 2;
    old.files = {{"zImage", testsupport::kSampleKernelSize - 1000},
                 {"rd.gz", testsupport::kSampleRamdiskSize + 999},
                 {"grub_cksum.ardo", 200},
                 {"updater", 1000}};
    return old;
}

// The lines of a checksum text that contain one of the names, in the order
// of the names.
std::string LinesFor(const std::string& text, const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + name + " ") != std::string::npos) out += line + "\n";
    }
    return out;
}

class BootInstall : public ::testing::Test {
protected:
    void SetUp() override { testsupport::PrepareBootSystem(a); }

    void MakeBoot(const SamplePatch& old = OldBoot()) { ASSERT_TRUE(testsupport::AddBootPartition(a, old, kBootBytes)); }
    void MakePatch(const SamplePatch& patch = testsupport::DefaultBootPatch()) {
        ASSERT_EQ(a.RunFn([&] { return testsupport::WriteSamplePatch(kPatchDir, patch); }).status, 0);
    }

    RunResult InPatch(const std::function<int()>& fn, bool emmc = false) {
        return testsupport::InPatch(a, g_ctx, fn, emmc);
    }

    // One install as the boot media stage runs it: mount, prepare, install,
    // unmount, then mount again and verify. Prints "install=<r> verify=<v>".
    static int InstallAndVerify(int noChecksum) {
        UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
        memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
        if (ARDOBootMount() != 0) return 10;
        if (ARDOBootInitPatch(table, UPDT_BOOT_PATCH_COUNT) != 0) {
            ARDOBootUmount();
            return 11;
        }
        int r = ARDOBootInstallPatch(g_ctx, table, UPDT_BOOT_PATCH_COUNT, noChecksum);
        ARDOBootUmount();
        printf("install=%d", r);
        if (r != 0) return 0;
        if (ARDOBootMount() != 0) return 12;
        printf(" verify=%d", ARDOBootVerifyPatch(ARDO_BOOT_MOUNT_POINT));
        ARDOBootUmount();
        return 0;
    }

    // Names and contents of the boot partition's files.
    std::map<std::string, std::string> BootFiles() { return testsupport::PartitionFiles(a, testsupport::kBootDev); }
    std::vector<std::string> Texts() { return LogTexts(a.Syslog(), "updater"); }

    Appliance a;
};

class BootInstallByModel : public BootInstall, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(EmmcBoot, BootInstallByModel, ::testing::Bool());

TEST_P(BootInstallByModel, LeavesThePatchImagesAndAMergedChecksumFile) {
    const bool emmc = GetParam();
    {
        MakeBoot();
        MakePatch();
        auto r = InPatch([] { return InstallAndVerify(0); }, emmc);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "install=0 verify=0");

        std::vector<std::string> installed = {"zImage", "rd.gz", "grub_cksum.ardo"};
        if (emmc) installed.push_back("hda1.tgz");
        auto files = BootFiles();
        std::set<std::string> names;
        for (const auto& [n, content] : files) names.insert(n);
        std::set<std::string> expected(installed.begin(), installed.end());
        expected.insert("checksum.ardo");
        EXPECT_EQ(names, expected);   // "updater" and "VERSION" removed, "hda1.tgz" only with eMMC
        for (const auto& n : installed)
            EXPECT_TRUE(files[n] == a.ReadFile(std::string(kPatchDir) + "/" + n)) << n;
        std::string patchSums = a.ReadFile(std::string(kPatchDir) + "/checksum.ardo");
        EXPECT_EQ(files["checksum.ardo"], LinesFor(patchSums, installed));   // no trailer
        EXPECT_EQ(a.ReadFile("/tmp/checksum.ardo.tmp"), files["checksum.ardo"]);

        auto texts = Texts();
        auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
        EXPECT_TRUE(has("checksum generated by [/bin/grep -i rd.gz checksum.ardo >> /tmp/checksum.ardo.tmp]"));
        EXPECT_TRUE(has("file [zImage] is being copied to [/tmp/bootmnt]"));
        EXPECT_TRUE(has("file [/tmp/bootmnt/updater] is being removed"));
        EXPECT_TRUE(has("file [/tmp/bootmnt/VERSION] process done."));
        EXPECT_TRUE(has("checksum file updated by [/bin/cp -f /tmp/checksum.ardo.tmp /tmp/bootmnt/checksum.ardo]"));
        EXPECT_EQ(has("file [hda1.tgz] is being copied to [/tmp/bootmnt]"), emmc);
    }
}

// The preparation: required files must be in the patch; the size of a row
// the patch lacks comes from the boot partition.
TEST_F(BootInstall, PreparationFillsTheTable) {
    SamplePatch old = OldBoot();
    old.files.push_back({"vender", 5000});
    MakeBoot(old);
    MakePatch();
    auto r = InPatch([] {
        UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
        memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
        if (ARDOBootMount() != 0) return 10;
        int rc = ARDOBootInitPatch(table, UPDT_BOOT_PATCH_COUNT);
        ARDOBootUmount();
        printf("%d", rc);
        for (const auto& row : table) printf(" %s:%d:%llu", row.szKey, row.blInPatch, (unsigned long long)row.cbSize);
        return 0;
    });
    // Sizes are the blocks a file occupies: a 4 KiB multiple on ext2 with
    // 4 KiB blocks (or 1 KiB), never the byte count.
    std::istringstream in(r.out);
    std::string rc, zimage, rd, vendor, grub, hda1, updater, version, sums;
    in >> rc >> zimage >> rd >> vendor >> grub >> hda1 >> updater >> version >> sums;
    EXPECT_EQ(rc, "0");
    EXPECT_EQ(zimage.rfind("zImage:1:", 0), 0u);
    EXPECT_EQ(std::stoull(zimage.substr(9)) % 1024, 0u);
    EXPECT_GE(std::stoull(zimage.substr(9)), testsupport::kSampleKernelSize);
    EXPECT_EQ(vendor.rfind("vendor:0:", 0), 0u);   // from the boot partition's "vender"
    EXPECT_GE(std::stoull(vendor.substr(9)), 5000u);
    EXPECT_EQ(version.rfind("VERSION:1:", 0), 0u);
    EXPECT_EQ(sums.rfind("checksum.ardo:1:", 0), 0u);

    // Without "vender" anywhere the size is 0; without "grub_cksum.ardo" in
    // the patch the preparation fails.
    a.Remove(std::string(kPatchDir) + "/grub_cksum.ardo");
    r = InPatch([] {
        UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
        memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
        if (ARDOBootRemoveFile("vender") != 0) return 11;
        if (ARDOBootMount() != 0) return 12;
        int status = ARDOBootInitPatch(table, UPDT_BOOT_PATCH_COUNT);
        ARDOBootUmount();
        printf("%d %d:%llu", status, table[2].blInPatch, (unsigned long long)table[2].cbSize);
        return 0;
    });
    EXPECT_EQ(r.out, "-1 0:0");
    EXPECT_EQ(Texts(), std::vector<std::string>{"Lake of grub_cksum.ardo for upgrade"});
}

TEST_F(BootInstall, FailuresOfTheInstall) {
    MakeBoot();
    // No line for "rd.gz" in the patch's checksum file.
    SamplePatch patch = testsupport::DefaultBootPatch();
    patch.files[1].listed = false;
    MakePatch(patch);
    auto r = InPatch([] { return InstallAndVerify(0); });
    EXPECT_EQ(r.out, "install=-1");
    auto texts = Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Fail to get checksum. [/bin/grep -i rd.gz checksum.ardo >> /tmp/checksum.ardo.tmp]"),
              texts.end());

    // A patch carrying "vender": its line names the file, and the row's key
    // "vendor" finds none.
    patch = testsupport::DefaultBootPatch();
    patch.files.push_back({"vender", 4096});
    MakePatch(patch);
    r = InPatch([] { return InstallAndVerify(0); });
    EXPECT_EQ(r.out, "install=-1");
    EXPECT_EQ(Texts().back(), "Fail to get checksum. [/bin/grep -i vendor checksum.ardo >> /tmp/checksum.ardo.tmp]");

    // Unreadable version records: the readers' codes.
    a.Remove("/etc.defaults/VERSION");
    r = InPatch([] { return InstallAndVerify(0); });
    EXPECT_EQ(r.out, "install=6");
    EXPECT_EQ(Texts(), std::vector<std::string>{"Failed to get sys (/) info"});
    a.WriteFile("/etc.defaults/VERSION", testsupport::SampleSystemVersion());
    a.WriteFile(std::string(kPatchDir) + "/VERSION", "");
    r = InPatch([] { return InstallAndVerify(0); });
    EXPECT_EQ(r.out, "install=7");
    EXPECT_EQ(Texts().back(), "Failed to get patch (/volume1/upd@te) info");

    // The merged file cannot be put in place.
    a.Remove(std::string(kPatchDir) + "/vender");
    MakePatch();
    r = InPatch([] {
        if (ARDOBootMount() != 0) return 10;
        // cp copies into a directory, and cannot put a file over one there.
        bool blocked = unlink("/tmp/bootmnt/checksum.ardo") == 0 && mkdir("/tmp/bootmnt/checksum.ardo", 0755) == 0 &&
                       mkdir("/tmp/bootmnt/checksum.ardo/checksum.ardo.tmp", 0755) == 0;
        ARDOBootUmount();
        return blocked ? InstallAndVerify(0) : 11;
    });
    EXPECT_EQ(r.out, "install=-1");
    EXPECT_EQ(Texts().back().rfind("Cmd [/bin/cp -f /tmp/checksum.ardo.tmp /tmp/bootmnt/checksum.ardo] fail, ret = -1 [", 0), 0u);
}

// A small update copies the images and leaves the old checksum file; no
// working file is made.
TEST_F(BootInstall, SmallUpdateKeepsTheChecksumFile) {
    MakeBoot();
    MakePatch();
    std::string before = BootFiles()["checksum.ardo"];
    auto r = InPatch([] { return InstallAndVerify(1); });
    EXPECT_EQ(r.out, "install=0 verify=-1");   // the old checksum file no longer fits
    auto files = BootFiles();
    EXPECT_EQ(files["checksum.ardo"], before);
    EXPECT_TRUE(files["zImage"] == a.ReadFile(std::string(kPatchDir) + "/zImage"));
    EXPECT_FALSE(a.Exists("/tmp/checksum.ardo.tmp"));
    for (const auto& t : Texts()) EXPECT_EQ(t.find("checksum"), std::string::npos) << t;
}

// A link planted at the working file's name is replaced, not written through.
TEST_F(BootInstall, PlantedLinkIsNotFollowed) {
    MakeBoot();
    MakePatch();
    a.WriteFile("/etc/victim", "keep\n");
    a.Symlink("/etc/victim", "/tmp/checksum.ardo.tmp");
    auto r = InPatch([] { return InstallAndVerify(0); });
    EXPECT_EQ(r.out, "install=0 verify=0");
    EXPECT_EQ(a.ReadFile("/etc/victim"), "keep\n");
    EXPECT_EQ(a.ReadFile("/tmp/checksum.ardo.tmp"), BootFiles()["checksum.ardo"]);
}

// A directory tree another user planted at the working file's name does not
// block the install; it is removed without following the links in it.
TEST_F(BootInstall, PlantedDirectoryIsRemoved) {
    MakeBoot();
    MakePatch();
    a.WriteFile("/etc/victim", "keep\n");
    const std::vector<std::string> user = {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"};
    auto asUser = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), user.begin(), user.end());
        return a.Run(argv).status;
    };
    ASSERT_EQ(asUser({"/bin/mkdir", "-p", "/tmp/checksum.ardo.tmp/sub"}), 0);
    ASSERT_EQ(asUser({"/bin/ln", "-s", "/etc/victim", "/tmp/checksum.ardo.tmp/sub/link"}), 0);
    ASSERT_EQ(asUser({"/bin/ln", "-s", "/etc", "/tmp/checksum.ardo.tmp/etc"}), 0);
    auto r = InPatch([] { return InstallAndVerify(0); });
    EXPECT_EQ(r.out, "install=0 verify=0");
    EXPECT_EQ(a.ReadFile("/etc/victim"), "keep\n");
    EXPECT_EQ(a.ReadFile("/tmp/checksum.ardo.tmp"), BootFiles()["checksum.ardo"]);
}

// The system-state dump runs before and after the flush of every install;
// a dump that damages an installed image makes the verification fail until
// an install runs without the damage.
TEST_F(BootInstall, DamagedImageFailsVerification) {
    MakeBoot();
    MakePatch();
    a.InstallScript("/usr/ardo/sbin/ardo_system_dump",
                    "echo \"$*\" >> /tmp/dump.calls\n"
                    "n=$(wc -l < /tmp/dump.calls)\n"
                    "if [ \"$n\" -le 4 ]; then printf x >> /tmp/bootmnt/zImage; fi\n");
    for (const char* expected : {"install=0 verify=-1", "install=0 verify=-1", "install=0 verify=0"}) {
        auto r = InPatch([] { return InstallAndVerify(0); });
        EXPECT_EQ(r.out, expected);
    }
    EXPECT_EQ(a.ReadFile("/tmp/dump.calls"), "DState\nDState\nDState\nDState\nDState\nDState\n");
    auto r = InPatch([] {
        printf("%d", ARDOBootVerifyPatch("/nowhere"));
        return 0;
    });
    EXPECT_EQ(r.out, "-1");
    auto lines = a.SyslogMessages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("ARDOBootVerifyPatch(", 0), 0u);
    EXPECT_NE(lines.back().find("): fail to copy checksum file."), std::string::npos);

    // Without the tool the flush still succeeds (the tool's own failure
    // does not count).
    a.Remove("/usr/ardo/sbin/ardo_system_dump");
    r = a.RunFn([] { return ARDOSyncCmd(1); });
    EXPECT_EQ(r.status, 0);
}

// Removing single files mounts the partition around the removal.
TEST_F(BootInstall, RemoveFile) {
    SamplePatch old = OldBoot();
    old.files.push_back({"i211Tools.tgz", 300});
    MakeBoot(old);
    auto r = a.RunFn([] {
        int removed = ARDOBootRemoveFile("i211Tools.tgz");
        int absent = ARDOBootRemoveFile("i211-tools.txz");
        printf("%d %d %d", removed, absent, access("/tmp/bootmnt/zImage", F_OK));
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 -1");   // unmounted afterwards
    EXPECT_EQ(BootFiles().count("i211Tools.tgz"), 0u);

    Appliance bare;
    bare.SetKernelFile("ardo_install_flag", "0");
    r = bare.RunFn([] {
        int rc = ARDOBootRemoveFile("i211Tools.tgz");
        printf("%d %d", rc, ARDOBootSemHeld());
        return 0;
    });
    EXPECT_EQ(r.out, "-1 0");
    EXPECT_EQ(LogTexts(bare.Syslog(), "updater"), std::vector<std::string>{"Failed to mount boot partition"});
}

}  // namespace

namespace {

// Every copy of the install goes to a staged name beside the live file
// while the live images and their checksum file are still the old ones;
// they change only in the switch, and no staged name is left afterwards,
// also none that a dead run left.
TEST_F(BootInstall, LiveFilesChangeOnlyInTheSwitch) {
    MakeBoot();
    MakePatch();
    const std::string live = "cksum /tmp/bootmnt/zImage /tmp/bootmnt/rd.gz /tmp/bootmnt/checksum.ardo";
    a.Mount(testsupport::kBootDev, "/tmp/bootmnt", "ext2");
    const std::string before =
        a.Run({"/usr/bin/cksum", "/tmp/bootmnt/zImage", "/tmp/bootmnt/rd.gz", "/tmp/bootmnt/checksum.ardo"}).out;
    a.WriteFile("/tmp/bootmnt/.zImage.new", "left by a dead run");
    a.WriteFile("/tmp/bootmnt/.vender.new", "left by a dead run");
    a.Umount("/tmp/bootmnt");
    ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 3);

    a.Run({"/bin/mv", "/bin/cp", "/bin/cp.real"});
    a.InstallScript("/bin/cp", live + " >> /tmp/live.sums\necho \"$3\" >> /tmp/cp.targets\nexec /bin/cp.real \"$@\"\n");
    auto r = InPatch([] { return InstallAndVerify(0); });
    EXPECT_EQ(r.out, "install=0 verify=0");

    EXPECT_EQ(a.ReadFile("/tmp/cp.targets"),
              "/tmp/bootmnt/.zImage.new\n/tmp/bootmnt/.rd.gz.new\n/tmp/bootmnt/.grub_cksum.ardo.new\n"
              "/tmp/bootmnt/.checksum.ardo.new\n");
    std::string expected;
    for (int i = 0; i < 4; ++i) expected += before;
    EXPECT_EQ(a.ReadFile("/tmp/live.sums"), expected);
    std::set<std::string> names;
    for (const auto& [n, content] : BootFiles()) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"zImage", "rd.gz", "grub_cksum.ardo", "checksum.ardo"}));
}

// A partition without room for the new images beside the old ones is not
// touched: the install fails as a failed copy does, and the old set stays
// whole and verified.
TEST_F(BootInstall, WithoutRoomForBothSetsTheOldSetStaysWhole) {
    ASSERT_TRUE(testsupport::AddBootPartition(a, OldBoot(), 12 << 20));
    MakePatch();
    auto before = BootFiles();
    auto r = InPatch([] { return InstallAndVerify(0); });
    EXPECT_EQ(r.out, "install=-1");
    EXPECT_EQ(Texts().back(), "fail to install patch.");
    EXPECT_TRUE(BootFiles() == before);
    r = testsupport::VerifyBootPartition(a);
    EXPECT_EQ(r.out, "0");
}

}  // namespace

namespace {

// An image that does not match its line in the merged checksum file is
// never switched in: the old set stays whole, and nothing staged is left.
TEST_F(BootInstall, NewSetThatDoesNotVerifyIsNotSwitched) {
    MakeBoot();
    MakePatch();
    const std::string kernel = std::string(kPatchDir) + "/zImage";
    std::string damaged = a.ReadFile(kernel);
    damaged[damaged.size() / 2] ^= 0x55;
    a.WriteFile(kernel, damaged);
    auto before = BootFiles();
    auto r = InPatch([] { return InstallAndVerify(0); });
    EXPECT_EQ(r.out, "install=-1");
    EXPECT_EQ(Texts().back(), "the new boot files do not match /tmp/checksum.ardo.tmp, nothing is switched");
    EXPECT_TRUE(BootFiles() == before);
    EXPECT_EQ(testsupport::VerifyBootPartition(a).out, "0");
    a.Mount(testsupport::kBootDev, "/mnt/part", "ext2");
    EXPECT_FALSE(a.Exists("/mnt/part/.verify.new"));
    EXPECT_FALSE(a.Exists("/mnt/part/.zImage.new"));
    a.Umount("/mnt/part");
}

}  // namespace
