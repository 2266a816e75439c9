// The factory partition and GRUB update on a real ext2 factory partition in
// the simulated appliance.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "boot/boot_lock.h"
#include "support/appliance.h"
#include "support/boot_partition.h"
#include "support/sample_patch.h"
#include "support/syslog_text.h"
#include "updater/boot_media/factory.h"
#include "updater/common/run_context.h"

namespace {

// The run context of the code under test, set inside the appliance.
UPDT_RUN_CONTEXT g_ctx;

using appliance::Appliance;
using testsupport::LogTexts;

constexpr char kPatch[] = "/upd@te";
// The serial port is the part under test: a completed GRUB update turns "--unit=1" into "--unit=0"
// and keeps the rest, so a partition that was left alone still holds exactly this text.
constexpr char kOldConf[] = "default 0\nserial --unit=1 --speed=115200\nterminal serial\n";

// The defaults describe a system with nothing to update: the build is high enough and both GRUB
// versions are equal. A test changes just the fields that should trigger or break an update.
struct GrubSetup {
    std::string hwVersion = "DS1821+\n";
    int build = 7000;
    std::string factoryGrubVer = "GRUB_VERSION=4\n";   // empty: no "GRUB_VER" on the partition
    std::string patchGrubVer = "GRUB_VERSION=4\n";     // empty: none in the patch
    bool patchStage2 = true;
};

// An appliance with a factory partition and a patch in "/upd@te".
class FactoryBox {
public:
    explicit FactoryBox(const GrubSetup& s = {}) { Prepare(s); }

    // This is a separate void function because gtest's ASSERT macros return from the function they
    // stand in, which a constructor does not allow. A failed assertion therefore ends the
    // preparation but not the test that built the box.
    void Prepare(const GrubSetup& s) {
        // The file has to exist: the rollback test of the boot partition provokes a failed mount
        // by removing it.
        a.SetKernelFile("ardo_install_flag", "");
        a.SetKernelFile("ardo_hw_version", s.hwVersion);
        a.WriteFile("/etc.defaults/VERSION", "majorversion=\"7\"\nbuildnumber=\"" + std::to_string(s.build) + "\"\n");
        a.MakeDirs("/initrd");
        // The factory partition as an older system left it.
        std::map<std::string, std::string> factory = {{"boot/grub/grub.conf", kOldConf},
                                                      {"boot/grub/stage2", "old stage file\n"},
                                                      {"boot/grub/checksum.ardo", "old\n"}};
        // An empty setting leaves the file out instead of writing an empty one. A missing version
        // file and one without a usable version are different cases in the decision table.
        if (!s.factoryGrubVer.empty()) factory["GRUB_VER"] = s.factoryGrubVer;
        testsupport::AddFactoryPartition(a, factory);

        testsupport::SamplePatch patch;
        // The two stage files differ in size (102417 and 98309 bytes), so comparing contents shows
        // which of them was installed.
        patch.files = {{"stage2", 102400 + 17}, {"grub.oldmodel", 98304 + 5}, {"zImage", 4096}, {"rd.gz", 8192},
                       {"grub.conf", 64}};
        ASSERT_EQ(a.RunFn([&] { return testsupport::WriteSamplePatch(kPatch, patch); }).status, 0);
        // Removed after the sample patch is written, so the patch is otherwise complete and just
        // this file is absent.
        if (!s.patchStage2) a.Remove(std::string(kPatch) + "/stage2");
        if (!s.patchGrubVer.empty()) a.WriteFile(std::string(kPatch) + "/GRUB_VER", s.patchGrubVer);
        // Comes last, so that the tests count messages from the code under test and none from the
        // preparation.
        a.ClearSyslog();
    }

    // Runs fn inside, in the patch directory, and returns what it printed.
    std::string InPatch(const std::function<std::string()>& fn, bool group = false) {
        // Results come back as the text that fn returns, printed and captured in r.out. The
        // context is reset on each call, so a group flag from an earlier call does not linger. A
        // failed chdir gives 99, which the status check below reports.
        auto r = a.RunFn([&] {
            if (chdir(kPatch) != 0) return 99;
            g_ctx = {};
            g_ctx.group = group;
            printf("%s", fn().c_str());
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        return r.out;
    }

    // A file of the factory partition, or "(none)".
    std::string Factory(const std::string& name) { return testsupport::PartitionFile(a, testsupport::kFactoryDev, name); }
    std::string Patch(const std::string& name) { return a.ReadFile(std::string(kPatch) + "/" + name); }
    // Returns the whole checksum line for name, newline included. With "1 2 stage2 3 4\n5 6 rd.gz
    // 7 8\n" and "rd.gz", the match is at 18, the line starts at 15 and its newline is at 28, so
    // 14 characters are returned. The name must be listed: a failed search does not give an empty
    // answer but whatever follows the last newline.
    std::string PatchLine(const std::string& name) {
        std::string all = Patch("checksum.ardo");
        // The spaces on both sides make the name match as a whole field, not as part of a longer
        // name.
        size_t at = all.find(" " + name + " ");
        // For the first line rfind finds no newline and returns npos; adding 1 wraps to 0, the
        // start of the text.
        size_t start = all.rfind('\n', at) + 1;
        return all.substr(start, all.find('\n', at) + 1 - start);
    }
    std::vector<std::string> Texts(int priority = LOG_ERR) {
        // Syslog adds the facility to the priority, and 8 is the user facility: LOG_ERR (3) gives
        // 11 and LOG_INFO (6) gives 14.
        return LogTexts(a.Syslog(), "updater", 8 + priority);
    }
    // The install counter is back at rest and the partition is not mounted.
    void ExpectReleased() {
        // The prepared partition has a "boot" directory, so finding one under the mount point
        // means that the partition is still mounted.
        EXPECT_EQ(a.RunFn([] { return access("/tmp/bootmnt/boot", F_OK) == 0 ? 1 : 0; }).status, 0);
    }

    Appliance a;
};

std::string Int(int v) { return std::to_string(v); }

TEST(FactoryUpdate, DecisionByThresholdAndVersions) {
    // In expect, 1 means that the GRUB files were replaced and 0 that they were left alone.
    struct Case {
        const char* what;
        std::string hw;
        int build;
        std::string factoryVer, patchVer;
        int expect;
    };
    // A build below the model's threshold forces the update even with equal versions; from the
    // threshold on, a newer valid version in the patch is needed. The rows pin the edge:
    // "VT22950pk+" updates at 7172 and not at 7173. Copying a missing version file to the
    // partition does not count as an update, so that row expects 0.
    const Case cases[] = {
        {"ordinary model below its threshold", "DS1821+\n", 5000, "GRUB_VERSION=4\n", "GRUB_VERSION=4\n", 1},
        {"ordinary model at its threshold, same GRUB", "DS1821+\n", 5634, "GRUB_VERSION=4\n", "GRUB_VERSION=4\n", 0},
        {"newer GRUB in the patch", "DS1821+\n", 7000, "GRUB_VERSION=3\n", "GRUB_VERSION=4\n", 1},
        {"same GRUB", "DS1821+\n", 7000, "GRUB_VERSION=4\n", "GRUB_VERSION=4\n", 0},
        {"legacy model below its threshold", "QN480+\n", 7000, "GRUB_VERSION=4\n", "GRUB_VERSION=4\n", 1},
        {"legacy model with a -j variant", "QN480+-j2\n", 7000, "GRUB_VERSION=4\n", "GRUB_VERSION=4\n", 1},
        {"other legacy model", "VT22950pk+", 7172, "GRUB_VERSION=4\n", "GRUB_VERSION=4\n", 1},
        {"legacy model at its threshold", "VT22950pk+\n", 7173, "GRUB_VERSION=4\n", "GRUB_VERSION=4\n", 0},
        {"a near name is no legacy model", "QN480\n", 7000, "GRUB_VERSION=4\n", "GRUB_VERSION=4\n", 0},
        {"patch GRUB version 0 is invalid", "DS1821+\n", 7000, "GRUB_VERSION=3\n", "GRUB_VERSION=0\n", 0},
        {"patch GRUB version 100 is invalid", "DS1821+\n", 7000, "GRUB_VERSION=3\n", "GRUB_VERSION=100\n", 0},
        {"installed GRUB version 100 counts as 9999", "DS1821+\n", 7000, "GRUB_VERSION=100\n", "GRUB_VERSION=99\n", 0},
        {"installed GRUB version unreadable", "DS1821+\n", 7000, "OTHER=1\n", "GRUB_VERSION=99\n", 0},
        {"no version file on the partition: the patch's is put there", "DS1821+\n", 7000, "", "GRUB_VERSION=4\n", 0},
        {"no version file anywhere", "DS1821+\n", 7000, "", "", 0},
        {"no version file anywhere, old build", "DS1821+\n", 5000, "", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GrubSetup s;
        s.hwVersion = c.hw;
        s.build = c.build;
        s.factoryGrubVer = c.factoryVer;
        s.patchGrubVer = c.patchVer;
        // Each case gets its own appliance, because an update changes the partition that the next
        // decision would read.
        FactoryBox box(s);
        Appliance& a = box.a;
        auto InPatch = [&](auto fn) { return box.InPatch(fn); };
        auto Factory = [&](const std::string& n) { return box.Factory(n); };
        auto Patch = [&](const std::string& n) { return box.Patch(n); };
        EXPECT_EQ(InPatch([] { return Int(ARDOFactoryUpdateGrub()); }), Int(c.expect))
            << ::testing::PrintToString(a.SyslogMessages());
        box.ExpectReleased();
        // A prefix test that includes the plus sign: "QN480+-j2" counts as legacy, "QN480" does
        // not. It selects which stage file the checks below expect.
        const bool legacy = c.hw.rfind("QN480+", 0) == 0 || c.hw.rfind("VT22950pk+", 0) == 0;
        if (c.expect == 1) {
            // Legacy models get "grub.oldmodel", but it is installed under the name "stage2".
            EXPECT_TRUE(Factory("boot/grub/stage2") == Patch(legacy ? "grub.oldmodel" : "stage2"));
            EXPECT_EQ(Factory("boot/grub/grub.conf"), "default 0\nserial --unit=0 --speed=115200\nterminal serial\n");
            std::string line = box.PatchLine(legacy ? "grub.oldmodel" : "stage2");
            // The installed checksum line must carry the installed name, with the sums unchanged
            // because the content is the same: "1 2 grub.oldmodel 3 4" becomes "1 2 stage2 3 4".
            // The 13 is the length of "grub.oldmodel".
            if (legacy) line.replace(line.find("grub.oldmodel"), 13, "stage2");
            EXPECT_EQ(Factory("boot/grub/checksum.ardo"), line);
            EXPECT_EQ(Factory("GRUB_VER"), c.patchVer.empty() ? "(none)" : c.patchVer);
            // The replaced directory verifies against its new checksum file.
            auto r = a.RunFn([] {
                // Verification reads the mounted partition, so it needs a mount of its own,
                // released before returning. Status 98 tells a failed mount from a failed
                // verification, which gives 1.
                if (ARDOFactoryMount() != 0) return 98;
                int v = ARDOFactoryVerifyPatch(1);
                ARDOFactoryUmount();
                return v == 0 ? 0 : 1;
            });
            EXPECT_EQ(r.status, 0);
        } else {
            EXPECT_EQ(Factory("boot/grub/stage2"), "old stage file\n");
            EXPECT_EQ(Factory("boot/grub/grub.conf"), kOldConf);
            // Without an update, an existing version file stays as it was, a missing one is taken
            // from the patch, and with neither there is still none.
            EXPECT_EQ(Factory("GRUB_VER"), !c.factoryVer.empty() ? c.factoryVer
                                           : c.patchVer.empty()   ? "(none)"
                                                                  : c.patchVer);
        }
    }
}

// Lines of the given priority that contain text.
size_t Count(const std::vector<std::string>& texts, const std::string& text) {
    // Matching part of a line lets a text that stops before the retry number count all attempts,
    // while "retry 4" picks out a single one.
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

TEST(FactoryUpdate, VerificationRetriesAndGroupStopMark) {
    // expectResult is the return value, expectStop what is written through the pointer, and
    // expectVerifyFailures the number of attempts whose verification failed. The group row ends
    // after one failure with the stop mark set, where the same build outside a group tries five
    // times.
    struct Case {
        const char* what;
        int build;
        std::string factoryVer;
        bool group;
        int expectResult, expectStop;
        size_t expectVerifyFailures;
    };
    const Case cases[] = {
        // An old build asks for the files on every attempt: five failures.
        {"old build", 5000, "GRUB_VERSION=4\n", false, 21, 0, 5},
        // A newer GRUB asks only once: the second attempt finds the
        // version file already copied and ends with success.
        {"newer GRUB", 7000, "GRUB_VERSION=3\n", false, 0, 0, 1},
        {"group update", 5000, "GRUB_VERSION=4\n", true, 21, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GrubSetup s;
        s.build = c.build;
        s.factoryGrubVer = c.factoryVer;
        FactoryBox box(s);
        // The stage file no longer matches its checksum line.
        box.a.WriteFile(std::string(kPatch) + "/stage2", "changed after the checksum was taken\n");
        std::string out = box.InPatch(
            [] {
                // Starts at 7, a value no case expects, so a stop mark of 0 proves that the
                // function wrote it.
                int stop = 7;
                int r = ARDOFactoryUpdate(g_ctx, &stop);
                return Int(r) + " " + Int(stop);
            },
            c.group);
        EXPECT_EQ(out, Int(c.expectResult) + " " + Int(c.expectStop));
        auto texts = box.Texts();
        // Each failed attempt leaves two messages, one from the retry loop and one from the
        // verification, so both counts must agree.
        EXPECT_EQ(Count(texts, "failed to verify images, retry"), c.expectVerifyFailures);
        EXPECT_EQ(Count(box.a.SyslogMessages(), "fail to verify checksum."), c.expectVerifyFailures);
        if (c.expectVerifyFailures == 5) {
            // Attempts are numbered from 0, so the fifth is "retry 4".
            EXPECT_EQ(Count(texts, "failed to verify images, retry 4"), 1u);
        }
        box.ExpectReleased();
    }
}

TEST(FactoryUpdate, MissingStageFileFailsEveryAttempt) {
    GrubSetup s;
    s.patchStage2 = false;
    // The low build forces the update; with the default build and equal versions the missing file
    // would not be needed.
    s.build = 5000;
    FactoryBox box(s);
    int stop = -1;
    EXPECT_EQ(box.InPatch([&] {
        int r = ARDOFactoryUpdate(g_ctx, &stop);
        return Int(r) + " " + Int(stop);
    }),
              "-1 0");
    // A missing file is retried like a failed verification, but the final result is -1 instead of
    // 21. The cause is logged as an error and the retry notice at info priority, hence the two
    // separate lists.
    auto texts = box.Texts();
    EXPECT_EQ(Count(texts, "GRUB upgrade needed file stage2 does not exist"), 5u);
    auto info = box.Texts(LOG_INFO);
    ASSERT_EQ(info.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(info[i], "failed to update factory partition, retry " + Int(i));
    EXPECT_EQ(box.Factory("boot/grub/stage2"), "old stage file\n");
    box.ExpectReleased();
}

TEST(FactoryUpdate, InvalidVerificationRequest) {
    FactoryBox box;
    EXPECT_EQ(box.InPatch([] { return Int(ARDOFactoryVerifyPatch(0)); }), "-1");
    auto msgs = box.a.SyslogMessages();
    ASSERT_EQ(msgs.size(), 1u);
    // The number in parentheses is matched as any digits, so the test does not depend on its
    // value.
    EXPECT_TRUE(std::regex_match(msgs[0], std::regex(R"(ARDOFactoryVerifyPatch\(\d+\): invalid parameters\.)")))
        << msgs[0];
    // A null stop pointer is refused with 21, the same result as a failed verification, so the log
    // line is what tells them apart.
    EXPECT_EQ(box.InPatch([] { return Int(ARDOFactoryUpdate(g_ctx, nullptr)); }), "21");
    EXPECT_EQ(Count(box.Texts(), "Error parameter"), 1u);
}

TEST(FactoryUpdate, FactoryModeOfTheProgram) {
    GrubSetup s;
    s.build = 5000;
    FactoryBox box(s);
    // A link planted in place of the working file is not followed.
    box.a.WriteFile("/etc/victim", "precious\n");
    box.a.Symlink("/etc/victim", "/tmp/checksum.ardo.boot1");
    // Runs the real program, not the functions. A completed update exits with 0, although
    // ARDOFactoryUpdateGrub itself answers 1 for it.
    auto r = box.a.Run({appliance::UpdaterBinary(), "-f", kPatch});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(box.a.SyslogMessages());
    EXPECT_TRUE(box.Factory("boot/grub/stage2") == box.Patch("stage2"));
    EXPECT_EQ(box.a.ReadFile("/etc/victim"), "precious\n");
    box.ExpectReleased();

    // A failure reaches the caller as the program's exit status.
    box.a.WriteFile(std::string(kPatch) + "/stage2", "changed\n");
    // The low build asks for the files again although the first run installed them, so the changed
    // stage file reaches verification and fails there.
    r = box.a.Run({appliance::UpdaterBinary(), "-f", kPatch});
    EXPECT_EQ(r.status, 21);
    r = box.a.Run({appliance::UpdaterBinary(), "-f", "/no/such/patch"});
    // A patch directory that does not exist has its own exit status, distinct from the 21 of a
    // failed update.
    EXPECT_EQ(r.status, 3);
}

TEST(FactoryUpdate, DirectRefreshOfAGroupUpdate) {
    FactoryBox box;
    // The refresh copies the kernel, the ramdisk and the GRUB configuration as they are in the
    // patch. The equal versions and high build of the default setup, which would skip the ordinary
    // update, do not hold it back.
    EXPECT_EQ(box.InPatch([] { return Int(ARDOFactoryRefresh()); }, true), "0");
    for (const char* name : {"rd.gz", "zImage"}) EXPECT_TRUE(box.Factory(name) == box.Patch(name)) << name;
    EXPECT_TRUE(box.Factory("boot/grub/grub.conf") == box.Patch("grub.conf"));
    box.ExpectReleased();

    box.a.Remove(std::string(kPatch) + "/grub.conf");
    // Drops the messages of the successful refresh, so the counts below belong to the failing one
    // alone.
    box.a.ClearSyslog();
    EXPECT_EQ(box.InPatch([] { return Int(ARDOFactoryRefresh()); }, true), "21");
    auto texts = box.Texts();
    // Each of the five attempts logs the missing file, while the overall failure is logged once,
    // after the last.
    EXPECT_EQ(Count(texts, "Failed to update grub.conf on ardoboot1"), 5u);
    EXPECT_EQ(Count(texts, "fail to specially upgrade factory partition"), 1u);
    auto info = box.Texts(LOG_INFO);
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[4], "failed to specially update factory partition, retry 4");
    box.ExpectReleased();
}

TEST(FactoryUpdate, BiosStepOnlyLogs) {
    FactoryBox box;
    EXPECT_EQ(box.InPatch([] { return Int(ARDOBiosUpdate()); }), "0");
    // Comparing the whole list also shows that the notice is logged at error priority and that no
    // other error accompanies it.
    EXPECT_EQ(box.Texts(), std::vector<std::string>{"Skip BIOS upgrade with this platform."});
}

}  // namespace

namespace {

// The GRUB files are staged beside the live ones and switched together: a
// step that fails leaves the old stage file with its old checksum file, and
// an update leaves no staged name, also none that a dead run left.
TEST(FactoryUpdate, GrubFilesSwitchTogether) {
    GrubSetup s;
    s.build = 5000;
    FactoryBox box(s);
    Appliance& a = box.a;
    // The partition is edited through a mount of the test's own, which is released before the code
    // under test mounts it.
    a.Mount(testsupport::kFactoryDev, "/mnt/part", "ext2");
    // Without this file the configuration step fails, which stops the update before anything is
    // switched.
    a.Remove("/mnt/part/boot/grub/grub.conf");
    a.WriteFile("/mnt/part/boot/grub/.stage2.new", "left by a dead run");
    a.WriteFile("/mnt/part/boot/grub/.grub.conf.new.Ab12Cd", "left by a dead run");
    a.Umount("/mnt/part");
    EXPECT_EQ(box.InPatch([] { return Int(ARDOFactoryUpdateGrub()); }), "-1");
    EXPECT_EQ(box.Texts(), std::vector<std::string>{"Failed to update GRUB config, Error[255]"});
    auto files = testsupport::PartitionFiles(a, testsupport::kFactoryDev, "boot/grub/");
    // Comparing the complete directory shows three things at once: the old pair is intact, this
    // run left no staged file, and both planted leftovers, with and without a random suffix, are
    // gone even though the update failed.
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"stage2", "old stage file\n"}, {"checksum.ardo", "old\n"}}));

    a.Mount(testsupport::kFactoryDev, "/mnt/part", "ext2");
    // Putting the configuration back removes the one cause of failure, so the same update now
    // succeeds.
    a.WriteFile("/mnt/part/boot/grub/grub.conf", kOldConf);
    a.Umount("/mnt/part");
    EXPECT_EQ(box.InPatch([] { return Int(ARDOFactoryUpdateGrub()); }), "1");
    files = testsupport::PartitionFiles(a, testsupport::kFactoryDev, "boot/grub/");
    // Exactly three names means that no staged copy remains beside the stage file, the
    // configuration and the checksum file.
    EXPECT_EQ(files.size(), 3u);
    EXPECT_TRUE(files["stage2"] == box.Patch("stage2"));
    EXPECT_EQ(files["grub.conf"], "default 0\nserial --unit=0 --speed=115200\nterminal serial\n");
    EXPECT_EQ(files["checksum.ardo"], box.PatchLine("stage2"));
}

}  // namespace
