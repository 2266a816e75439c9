// The recover patch for system migration on a real root partition.
#include "updater/full_update/recovery_copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib/cksum/cksum_check_dir.h"
#include "support/appliance.h"
#include "support/sample_patch.h"
#include "support/syslog_text.h"
#include "updater/common/run_context.h"

namespace {

using appliance::Appliance;
using testsupport::LogTexts;

constexpr char kPatch[] = "/upd@te";

class RecoverPatch : public ::testing::Test {
protected:
    void SetUp() override {
        a.MakeDirs("/initrd");
        // The installed system's root partition, the first of the first disk.
        a.AddDisk("/dev/sda", 2048 + 65536, {{2048, 65536, "ext4"}});
        testsupport::SamplePatch patch;
        patch.files = {{"zImage", 70000}, {"rd.gz", 150001}, {"grub_cksum.ardo", 300}, {"GRUB_VER", 16},
                       {"hda1.tgz", 9000}};
        ASSERT_EQ(a.RunFn([&] { return testsupport::WriteSamplePatch(kPatch, patch); }).status, 0);
        a.Symlink("zImage", std::string(kPatch) + "/kernel-link");
        a.ClearSyslog();
    }

    int Backup() {
        return a.RunFn([] {
                   if (chdir(kPatch) != 0) return 99;
                   return UPDTBackupRecoverPatch(UPDT_RUN_CONTEXT{}) == 0 ? 0 : 1;
               })
            .status;
    }
    // Names in the copy, and whether "/tmpRoot" was left mounted.
    std::set<std::string> Copied() {
        a.Mount("/dev/sda1", "/mnt/root", "ext4");
        std::set<std::string> names;
        auto r = a.Run({"/bin/ls", "-A", "/mnt/root/.ardo/patch"});
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            names.insert(r.out.substr(at, nl - at));
        return names;
    }
    void Release() { a.Umount("/mnt/root"); }
    bool RootMounted() { return a.ReadFile("/proc/mounts").find(" /tmpRoot ") != std::string::npos; }
    std::vector<std::string> Texts() { return LogTexts(a.Syslog(), "updater"); }

    Appliance a;
};

TEST_F(RecoverPatch, CopiesSystemFilesWithTheirChecksumLines) {
    // A link planted in place of the working file is not followed.
    a.WriteFile("/etc/victim", "precious\n");
    a.Symlink("/etc/victim", "/tmp/checksum.ardo.recover");
    ASSERT_EQ(Backup(), 0) << ::testing::PrintToString(a.SyslogMessages());
    EXPECT_FALSE(RootMounted());
    EXPECT_EQ(a.ReadFile("/etc/victim"), "precious\n");
    EXPECT_EQ(Copied(), (std::set<std::string>{"zImage", "rd.gz", "grub_cksum.ardo", "VERSION", "GRUB_VER",
                                               "checksum.ardo"}));
    // The copy's checksum file holds the patch's lines of the copied files.
    std::string cksum = a.ReadFile("/mnt/root/.ardo/patch/checksum.ardo");
    std::string patchCksum = a.ReadFile(std::string(kPatch) + "/checksum.ardo");
    size_t lines = std::count(cksum.begin(), cksum.end(), '\n');
    EXPECT_EQ(lines, 5u) << cksum;
    for (size_t at = 0, nl; (nl = cksum.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_NE(patchCksum.find(cksum.substr(at, nl - at + 1)), std::string::npos);
    EXPECT_EQ(cksum.find("hda1.tgz"), std::string::npos);
    EXPECT_EQ(a.RunFn([] { return ARDOCksumCheckDir("/mnt/root/.ardo/patch", 0); }).status, 0);
    Release();
    EXPECT_EQ(Texts().back(), "successfully backup image for System Migration in path (/tmpRoot/.ardo/patch).");

    // A later copy replaces the whole directory.
    a.Mount("/dev/sda1", "/mnt/root", "ext4");
    a.WriteFile("/mnt/root/.ardo/patch/leftover", "x");
    Release();
    ASSERT_EQ(Backup(), 0);
    EXPECT_EQ(Copied().count("leftover"), 0u);
    Release();
}

// A failed copy leaves the previous one as it was: the new one is built
// beside it and takes its place only once it verifies.
TEST_F(RecoverPatch, FailedCopyKeepsThePreviousOne) {
    ASSERT_EQ(Backup(), 0);
    const std::set<std::string> previous = Copied();
    Release();
    a.WriteFile(std::string(kPatch) + "/unlisted.bin", "no line names me\n");
    a.ClearSyslog();
    EXPECT_EQ(Backup(), 1);
    EXPECT_FALSE(RootMounted());
    auto texts = Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "failed to get checksum, file(unlisted.bin), Error[1]");
    EXPECT_EQ(texts.back(), "fail to back up image to /tmpRoot/.ardo/patch");
    EXPECT_EQ(Copied(), previous);
    EXPECT_EQ(a.RunFn([] { return ARDOCksumCheckDir("/mnt/root/.ardo/patch", 0); }).status, 0);
    Release();

    // A patch file that no longer matches its line: the new copy does not
    // verify and is never switched in.
    a.Remove(std::string(kPatch) + "/unlisted.bin");
    a.WriteFile(std::string(kPatch) + "/GRUB_VER", "GRUB_VERSION=5\n");
    a.ClearSyslog();
    EXPECT_EQ(Backup(), 1);
    EXPECT_EQ(Texts().back(), "fail to back up image to /tmpRoot/.ardo/patch");
    EXPECT_EQ(Copied(), previous);
    EXPECT_EQ(a.RunFn([] { return ARDOCksumCheckDir("/mnt/root/.ardo/patch", 0); }).status, 0);
    Release();
}

TEST_F(RecoverPatch, TooManyFilesMakesNoCopy) {
    for (int i = 0; i < 28; ++i) a.WriteFile(std::string(kPatch) + "/extra" + std::to_string(i), "x");
    EXPECT_EQ(Backup(), 1);
    EXPECT_FALSE(RootMounted());
    auto lines = a.Syslog();
    EXPECT_EQ(LogTexts(lines, "updater_util"), std::vector<std::string>{"not enough space for rgszPathInfo[][]"});
    EXPECT_EQ(LogTexts(lines, "updater"), std::vector<std::string>{"fail to get system patch file names"});
    EXPECT_EQ(Copied(), std::set<std::string>{});
    Release();
}

// The -a mode of the updater binary: a copy made as a full update keeps it
// passes; any changed file fails.
TEST(RecoverCheck, VerifiesTheCopyUnderTheRoot) {
    Appliance a;
    a.MakeDirs("/initrd");
    const std::string dir = "/tmpRoot/.ardo/patch";
    ASSERT_EQ(a.RunFn([&] { return testsupport::WriteSamplePatch(dir, testsupport::DefaultBootPatch()); }).status, 0);
    auto run = [&] {
        a.ClearSyslog();
        return a.Run({appliance::UpdaterBinary(), "-a", "/tmpRoot"});
    };
    auto r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testsupport::LogTexts(a.Syslog(), "updater"), std::vector<std::string>{"Start of the updater..."});

    std::string kernel = a.ReadFile(dir + "/zImage");
    kernel[kernel.size() / 2] ^= 0x01;
    a.WriteFile(dir + "/zImage", kernel);
    r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(testsupport::LogTexts(a.Syslog(), "updater"),
              (std::vector<std::string>{"Start of the updater...", "fail to verify recover patch at /tmpRoot/.ardo/patch"}));

    // A checksum file that is not a regular file fails the check; a FIFO
    // planted there does not hang it.
    a.Remove(dir + "/checksum.ardo");
    ASSERT_EQ(a.Run({"/usr/bin/mkfifo", dir + "/checksum.ardo"}).status, 0);
    r = a.Run({"/usr/bin/timeout", "20", appliance::UpdaterBinary(), "-a", "/tmpRoot"});
    EXPECT_EQ(r.status, 255);

    // From the installer too, and for a root without a copy.
    a.Remove("/initrd");
    r = a.Run({appliance::UpdaterBinary(), "-a", "/mnt"});
    EXPECT_EQ(r.status, 255);
}

}  // namespace
