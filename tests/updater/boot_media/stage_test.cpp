// The boot media stage on real ext2 boot and factory partitions in the
// simulated appliance.
#include "updater/boot_media/stage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/cksum/cksum_check_dir.h"
#include "support/appliance.h"
#include "support/boot_partition.h"
#include "support/sample_patch.h"
#include "support/syslog_text.h"
#include "updater/boot_media/backup.h"
#include "updater/common/run_context.h"

namespace {

using appliance::Appliance;
using testsupport::LogTexts;
using testsupport::SamplePatch;

// Default for Options::patchDir, and the place MakePatch writes to whatever the options say. The
// case with "/no/such/dir" changes only where the stage looks, so its patch still exists here.
constexpr char kPatch[] = "/upd@te";
constexpr char kDumpTool[] = "/usr/ardo/sbin/ardo_system_dump";
constexpr char kGrubConf[] = "default 0\nserial --unit=1\n";

// A dump tool that appends a byte to the installed kernel on its first n
// calls (two calls per install: before and after the flush), and counts.
std::string CorruptingDump(int n) {
    // The count lives in a file because each call of the tool is a new shell and keeps nothing in
    // memory. It is raised before the comparison, so n = 4 damages calls 1 to 4, which are the
    // first two installs, and leaves calls 5 and 6 alone. The extra byte makes the kernel differ
    // from its line in the checksum file.
    return "c=$(cat /tmp/dump.count 2>/dev/null || echo 0); c=$((c + 1)); echo $c > /tmp/dump.count\n"
           "if [ $c -le " + std::to_string(n) + " ]; then printf x >> /tmp/bootmnt/zImage; fi\n";
}

// The tests fill this by position, as {true} for a group update and {false, true} for a small one,
// so the order of the fields matters.
struct Options {
    bool group = false;
    bool small = false;
    std::string patchDir = kPatch;
};

// What the stage handed back, as text: "<status> <letter> <late> <rollback>",
// the rollback as the flow decides it (late path, not a group update).
std::string Text(const UPDT_BOOT_STAGE_RESULT& r, bool group) {
    // A failed run that is due for a rollback reads "21 P 1 1", and the same failure in a group
    // update reads "21 P 1 0". The late flag is printed with its raw value, so one the stage never
    // set shows up as something other than 0 or 1.
    return std::to_string(r.status) + " " + r.chLetter + " " + std::to_string(r.blLatePath) + " " +
           std::to_string(r.blLatePath && !group ? 1 : 0);
}

// An appliance with boot and factory partitions, a data volume and a patch.
class StageBox {
public:
    // The data volume receives the backup of the old images under "/volume1/ardob@ckup". The dump
    // tool does nothing by default; tests that need a damaged kernel install their own script over
    // it afterwards.
    StageBox() {
        testsupport::PrepareBootSystem(a);
        a.SetKernelFile("ardo_hw_version", "DS1821+\n");
        a.MakeDirs("/initrd");
        a.AddVolume("/volume1", 64 << 20);
        a.InstallScript(kDumpTool, "exit 0\n");
    }

    // The boot partition as an earlier update left it, and the factory
    // partition with the GRUB the patch brings.
    void MakeBoot(bool withKernel = true, bool factoryConf = true) {
        SamplePatch old;
        old.seed = 2;
        old.files = {{"rd.gz", 300000}, {"grub_cksum.ardo", 200}, {"updater", 1000}};
        // The kernel can be left out because the backup step needs it: without it the stage ends
        // with status 15 before the partition is changed.
        if (withKernel) old.files.insert(old.files.begin(), {"zImage", 200000});
        // The install puts new files beside the old ones before it switches, so the partition must
        // hold both sets. 16 MiB is enough because MakePatch caps the patch files at 400000 bytes.
        // A failed ASSERT here leaves only this helper, not the calling test, and the factory
        // partition is then not added.
        ASSERT_TRUE(testsupport::AddBootPartition(a, old, 16 << 20));
        // This equals the default version in MakePatch. Tests that want the factory partition
        // written give the patch "GRUB_VERSION=5" instead.
        std::map<std::string, std::string> factory = {{"GRUB_VER", "GRUB_VERSION=4\n"}};
        if (factoryConf) factory["boot/grub/grub.conf"] = kGrubConf;
        testsupport::AddFactoryPartition(a, factory);
    }
    void MakePatch(SamplePatch patch = testsupport::DefaultBootPatch(), const std::string& grubVer = "GRUB_VERSION=4\n") {
        // The sizes are cut before the patch is written, so the files and their checksum lines
        // come from the same, shortened sizes. Smaller files keep their size.
        for (auto& f : patch.files) f.size = std::min<size_t>(f.size, 400000);   // keep the images small
        // Ends up in "boot/grub/" of the factory partition when that is updated, where a test
        // compares it with the patch.
        patch.files.push_back({"stage2", 5000});
        ASSERT_EQ(a.RunFn([&] { return testsupport::WriteSamplePatch(kPatch, patch); }).status, 0);
        a.WriteFile(std::string(kPatch) + "/GRUB_VER", grubVer);
    }

    // Runs the stage inside and returns its result as text; with rollback
    // the due rollback follows in the same process, as the flow does it.
    std::string RunStage(const Options& o = {}, bool rollback = false) {
        // Texts() and Count() read the whole log, so messages from the setup or an earlier run
        // would upset the exact counts and the check of the first message.
        a.ClearSyslog();
        // The stage runs in a child process, so nothing it changes in memory reaches the test. The
        // result comes back as printed text, the rest as the exit status: 1 for a success without
        // an open descriptor, 2 for a failed rollback.
        auto r = a.RunFn([&] {
            alarm(300);  // a hang ends the child with SIGALRM
            UPDT_RUN_CONTEXT ctx;
            ctx.patchDir = o.patchDir;
            ctx.group = o.group;
            ctx.smallUpdate = o.small;
            UniqueFd saved;
            UPDT_BOOT_STAGE_RESULT res;
            // A pattern instead of zeros, so that a field the stage forgets to set cannot pass for
            // a valid 0.
            memset(&res, 0x5A, sizeof res);
            UPDTBootMediaStage(ctx, saved, &res);
            // Printed before the rollback, so the text shows what the stage decided and not how
            // the rollback went.
            printf("%s", Text(res, o.group).c_str());
            // The same condition as in Text(). The rollback works from the table the stage handed
            // back, not from a fresh one.
            if (rollback && res.blLatePath && !o.group &&
                UPDTBootRollback(ctx, res.rgBootPatch, UPDT_BOOT_PATCH_COUNT) != 0)
                return 2;
            // After a success the stage must have handed back an open descriptor; after a failure
            // either is accepted.
            return saved.Get() >= 0 || res.status != 0 ? 0 : 1;
        });
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        EXPECT_EQ(r.status, 0);
        return r.out;
    }

    // Names and contents of the files of a partition.
    std::map<std::string, std::string> Files(const std::string& dev, const std::string& sub = "") {
        return testsupport::PartitionFiles(a, dev, sub);
    }
    std::map<std::string, std::string> BootFiles() { return Files("/dev/ardoboot2"); }
    // Checks the partition against its own checksum file, through a mount apart from the stage's
    // "/tmp/bootmnt". It shows that the set is consistent, not which set it is; tests compare
    // contents for that.
    bool BootVerifies() {
        a.Mount("/dev/ardoboot2", "/mnt/part", "ext2");
        int r = a.RunFn([] { return ARDOCksumCheckDir("/mnt/part", 0) == 0 ? 0 : 1; }).status;
        a.Umount("/mnt/part");
        return r == 0;
    }
    std::string Patch(const std::string& name) { return a.ReadFile(std::string(kPatch) + "/" + name); }
    std::vector<std::string> Texts() { return LogTexts(a.Syslog(), "updater"); }
    // Counts messages equal to the whole text, not ones that merely contain it. The list is kept
    // in a variable because two calls of Texts() would give iterators into different vectors.
    size_t Count(const std::string& text) {
        auto t = Texts();
        return std::count(t.begin(), t.end(), text);
    }
    // Six characters hold the letter and the percentage: "P:100:" is complete, while "P:60: "
    // takes in the blank after the colon.
    std::string Progress() { return a.ReadFile("/tmp/update.progress").substr(0, 6); }

    Appliance a;
};

TEST(BootMediaStage, LeavesThePatchImagesAndAMergedChecksumFile) {
    StageBox t;
    t.MakeBoot();
    t.MakePatch();
    auto before = t.BootFiles();
    EXPECT_EQ(t.RunStage(), "0 P 0 0");
    auto after = t.BootFiles();
    std::vector<std::string> names;
    for (const auto& [name, content] : after) names.push_back(name);
    // The map yields the names sorted. "updater" from the old set is missing because the install
    // removes it.
    EXPECT_EQ(names, (std::vector<std::string>{"checksum.ardo", "grub_cksum.ardo", "rd.gz", "zImage"}));
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.ardo"})
        EXPECT_TRUE(after[name] == t.Patch(name)) << name;
    EXPECT_TRUE(t.BootVerifies());
    EXPECT_EQ(t.Progress(), "P:100:");
    auto texts = t.Texts();
    EXPECT_EQ(texts.front(), "==== Start flash update ====");
    EXPECT_EQ(texts.back(), "==== Finish flash update ====");
    EXPECT_EQ(t.Count("Skip BIOS upgrade with this platform."), 1u);
    const std::regex skipped(R"(updater:\d+ ARDORedBootUpdCheckAndApply\(\d+\): Skip bootloader update, )"
                             R"(no uboot_do_upd\.sh exists)");
    // The full log lines are needed here, since the pattern also covers the process and line
    // numbers, which vary.
    auto msgs = t.a.SyslogMessages();
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [&](const std::string& m) { return std::regex_match(m, skipped); }),
              1);
    // The previous images wait in the backup directory.
    EXPECT_TRUE(t.a.ReadFile("/volume1/ardob@ckup/zImage") == before["zImage"]);
    // The old checksum file is saved with the images, since a restored set only verifies with the
    // lines that belong to it.
    EXPECT_TRUE(t.a.ReadFile("/volume1/ardob@ckup/checksum.ardo") == before["checksum.ardo"]);
}

TEST(BootMediaStage, VerificationFailingTwiceInstallsThreeTimes) {
    StageBox t;
    t.MakeBoot();
    t.MakePatch();
    // Four damaged calls spoil installs one and two. The third makes calls 5 and 6 undamaged,
    // hence the count of 6 and no message for retry 2.
    t.a.InstallScript(kDumpTool, CorruptingDump(4));
    EXPECT_EQ(t.RunStage(), "0 P 0 0");
    EXPECT_EQ(t.a.ReadFile("/tmp/dump.count"), "6\n");
    EXPECT_EQ(t.Count("failed to verify images, retry 0"), 1u);
    EXPECT_EQ(t.Count("failed to verify images, retry 1"), 1u);
    EXPECT_EQ(t.Count("failed to verify images, retry 2"), 0u);
    EXPECT_TRUE(t.BootFiles()["zImage"] == t.Patch("zImage"));
    EXPECT_TRUE(t.BootVerifies());
    EXPECT_EQ(t.Progress(), "P:100:");
}

TEST(BootMediaStage, FiveFailedVerificationsCallForARollback) {
    StageBox t;
    t.MakeBoot();
    t.MakePatch();
    // More than the stage can use up, so no install verifies. Five installs with two calls each
    // give the count of 10; it is read after the rollback, which therefore adds no calls.
    t.a.InstallScript(kDumpTool, CorruptingDump(1000));
    auto before = t.BootFiles();
    EXPECT_EQ(t.RunStage({}, true), "21 P 1 1");
    EXPECT_EQ(t.a.ReadFile("/tmp/dump.count"), "10\n");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.Count("failed to verify images, retry " + std::to_string(i)), 1u);
    EXPECT_EQ(t.Progress(), "P:60: ");
    // The rollback brings back the previous images and checksum file.
    EXPECT_TRUE(t.BootFiles() == before);
    EXPECT_TRUE(t.BootVerifies());
}

TEST(BootMediaStage, EarlyFailuresOfTheTable) {
    struct Case {
        const char* what;
        std::function<void(StageBox&)> arrange;
        Options options;
        std::string result;
        std::string message;   // "" : not checked
        // False where there is no boot partition to read, and where the install itself fails.
        // Those install cases end with status 16 and are checked through BootVerifies() instead.
        bool bootUnchanged;
    };
    const Case cases[] = {
        {"no boot partition for the tool archives",
         [](StageBox& t) { t.MakePatch(); }, {}, "21 A 0 0", "Failed to mount boot partition", false},
        {"patch directory cannot be entered",
         [](StageBox& t) { t.MakeBoot(); t.MakePatch(); }, {false, false, "/no/such/dir"}, "3 A 0 0",
         "fail to chdir, errno = 2, No such file or directory", true},
        {"required image missing from the patch",
         [](StageBox& t) {
             t.MakeBoot();
             t.MakePatch();
             t.a.Remove(std::string(kPatch) + "/grub_cksum.ardo");
         },
         {}, "19 P 0 0", "fail to initialize patch info", true},
        {"boot partition without a kernel to back up",
         [](StageBox& t) { t.MakeBoot(false); t.MakePatch(); }, {}, "15 P 0 0", "failed to backup images", true},
        {"no checksum line for the ramdisk: old images restored at once",
         [](StageBox& t) {
             t.MakeBoot();
             SamplePatch p = testsupport::DefaultBootPatch();
             // With no line for "rd.gz" the search that builds the merged checksum file finds
             // nothing, and the install fails.
             for (auto& f : p.files)
                 if (f.name == "rd.gz") f.listed = false;
             t.MakePatch(p);
         },
         {}, "16 P 0 0", "failed to install images", false},
        {"the patch's checksum file is a FIFO: a failure, not a hang",
         [](StageBox& t) {
             t.MakeBoot();
             t.MakePatch();
             t.a.Remove(std::string(kPatch) + "/checksum.ardo");
             // Opening a FIFO for reading waits for a writer, and none ever comes. A stage that
             // hung on it would be ended by the alarm in RunStage and fail the status check there.
             ASSERT_EQ(t.a.Run({"/usr/bin/mkfifo", std::string(kPatch) + "/checksum.ardo"}).status, 0);
         },
         {}, "16 P 0 0", "failed to install images", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new appliance for each case, so partitions, mounts and files in "/tmp" do not carry
        // over.
        StageBox t;
        c.arrange(t);
        std::map<std::string, std::string> before;
        if (c.bootUnchanged) before = t.BootFiles();
        EXPECT_EQ(t.RunStage(c.options), c.result) << ::testing::PrintToString(t.a.SyslogMessages());
        if (!c.message.empty()) {
            EXPECT_EQ(t.Count(c.message), 1u);
        }
        if (c.bootUnchanged) {
            EXPECT_TRUE(t.BootFiles() == before);
        }
        if (c.result.starts_with("16 ")) {
            EXPECT_TRUE(t.BootVerifies());  // the previous images are back
        }
    }
}

TEST(BootMediaStage, GroupAndSmallUpdatesAndLateFailures) {
    struct Case {
        const char* what;
        // Runs after MakeBoot and MakePatch, so it only alters a complete setup. In the table of
        // early failures the cases call those two themselves.
        std::function<void(StageBox&)> arrange;
        Options options;
        std::string result;
        std::string message;   // "" : not checked
        std::function<void(StageBox&)> check;
    };
    const Case cases[] = {
        {"group update: the script gets -g and may fail, no backup",
         [](StageBox& t) { t.a.InstallScript(std::string(kPatch) + "/uboot_do_upd.sh", "echo \"$@\" > /tmp/uboot.args\nexit 1\n"); },
         {true}, "0 P 0 0", "==== Finish flash update ====",
         [](StageBox& t) {
             // "-g" is the only argument. The script exits with 1, yet the expected status is 0.
             EXPECT_EQ(t.a.ReadFile("/tmp/uboot.args"), "-g\n");
             EXPECT_FALSE(t.a.Exists("/volume1/ardob@ckup"));
             EXPECT_TRUE(t.BootVerifies());
         }},
        {"group update: one failed verification ends the stage",
         [](StageBox& t) { t.a.InstallScript(kDumpTool, CorruptingDump(1000)); }, {true}, "21 P 0 0",
         "failed to verify images, retry 0",
         [](StageBox& t) { EXPECT_EQ(t.a.ReadFile("/tmp/dump.count"), "2\n"); }},
        {"small update: no verification, the old checksum file stays",
         [](StageBox&) {}, {false, true}, "0 P 0 0", "==== Finish flash update ====",
         [](StageBox& t) {
             EXPECT_EQ(t.Count("failed to verify images, retry 0"), 0u);
             auto files = t.BootFiles();
             EXPECT_TRUE(files["zImage"] == t.Patch("zImage"));
             // The copy in the backup stands for the old checksum file, as the table keeps no
             // contents from before the run.
             EXPECT_TRUE(files["checksum.ardo"] == t.a.ReadFile("/volume1/ardob@ckup/checksum.ardo"));
         }},
        {"factory partition cannot be updated",
         [](StageBox& t) {
             // The newer version makes the stage update the factory partition, and the missing
             // "grub.conf" makes that update fail. By then the boot images are installed, so the
             // late path is taken and a rollback is due.
             t.a.WriteFile(std::string(kPatch) + "/GRUB_VER", "GRUB_VERSION=5\n");
             t.a.Mount("/dev/ardoboot1", "/mnt/part", "ext2");
             t.a.Remove("/mnt/part/boot/grub/grub.conf");
             t.a.Umount("/mnt/part");
         },
         {}, "21 P 1 1", "fail to upgrade factory partition", nullptr},
        {"group update: failed factory verification sets the stop mark",
         [](StageBox& t) {
             t.a.WriteFile(std::string(kPatch) + "/GRUB_VER", "GRUB_VERSION=5\n");
             // The checksum line still describes the old content, so verification fails although
             // the copying went well. A group update gets no second try, hence only retry 0.
             t.a.WriteFile(std::string(kPatch) + "/stage2", "changed after the checksum was taken\n");
         },
         {true}, "21 P 0 0", "failed to verify images, retry 0", nullptr},
        {"group update: the direct refresh fails",
         [](StageBox& t) { t.a.WriteFile(std::string(kPatch) + "/.update_ardoboot1", ""); }, {true}, "21 P 1 0",
         "fail to specially upgrade factory partition", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StageBox t;
        t.MakeBoot();
        t.MakePatch();
        c.arrange(t);
        EXPECT_EQ(t.RunStage(c.options), c.result) << ::testing::PrintToString(t.a.SyslogMessages());
        if (!c.message.empty()) {
            EXPECT_EQ(t.Count(c.message), 1u);
        }
        if (c.check) c.check(t);
    }
}

}  // namespace

namespace {

// A run that died with a partition mounted at "/tmp/bootmnt" (the kernel
// gave its lock back) does not block the next: the first mount takes the
// leftover down and the stage goes through, with both partitions written.
TEST(BootMediaStage, GoesOnOverAMountLeftByADeadRun) {
    for (const char* dev : {"/dev/ardoboot2", "/dev/ardoboot1"}) {
        SCOPED_TRACE(dev);
        StageBox t;
        t.MakeBoot();
        // Version 5 makes the stage write the factory partition as well, so both partitions are
        // mounted in turn after the leftover is gone.
        t.MakePatch(testsupport::DefaultBootPatch(), "GRUB_VERSION=5\n");
        t.a.Mount(dev, "/tmp/bootmnt", "ext2");
        EXPECT_EQ(t.RunStage(), "0 P 0 0");
        EXPECT_TRUE(t.BootVerifies());
        // Were "stage2" missing, the map would give an empty string, and the comparison would fail
        // as it should.
        EXPECT_TRUE(t.Files("/dev/ardoboot1", "boot/grub/")["stage2"] == t.Patch("stage2"));
        auto msgs = t.a.SyslogMessages();
        // Exactly one such message: the leftover is taken down at the first mount, and the later
        // mounts find the place free.
        EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                                [](const std::string& m) {
                                    return m.ends_with("): Unmounted stale mount at /tmp/bootmnt");
                                }),
                  1);
        // The stage must not leave a mount of its own behind either.
        EXPECT_EQ(t.a.ReadFile("/proc/mounts").find("/tmp/bootmnt"), std::string::npos);
    }
}

}  // namespace
