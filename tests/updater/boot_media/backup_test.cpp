// Backup, restore and rollback of the boot images on a real ext2 boot
// partition in the appliance.
#include "updater/boot_media/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "updater/full_update/staging.h"

namespace {

// The run context of the code under test, set inside the appliance.
UPDT_RUN_CONTEXT g_ctx;

using appliance::Appliance;
using appliance::RunResult;
using testsupport::LogTexts;
using testsupport::SamplePatch;

constexpr const char* kPatchDir = testsupport::kBootPatchDir;
constexpr char kBackupDir[] = "/volume1/ardob@ckup";

SamplePatch OldBoot() {
    SamplePatch old;
    old.seed = 7;
    old.files = {{"zImage", testsupport::kSampleKernelSize + 4000},
                 {"rd.gz", testsupport::kSampleRamdiskSize - 3000},
                 {"grub_cksum.ardo", 190},
                 {"updater", 2000}};
    return old;
}

class BootBackup : public ::testing::Test {
protected:
    void SetUp() override { testsupport::PrepareBootSystem(a); }
    void MakeBoot(const SamplePatch& old = OldBoot()) { ASSERT_TRUE(testsupport::AddBootPartition(a, old)); }
    void MakePatch(const SamplePatch& patch = testsupport::DefaultBootPatch()) {
        ASSERT_EQ(a.RunFn([&] { return testsupport::WriteSamplePatch(kPatchDir, patch); }).status, 0);
    }
    RunResult InPatch(const std::function<int()>& fn, bool emmc = false) {
        return testsupport::InPatch(a, g_ctx, fn, emmc);
    }
    // Names and contents of a directory's files inside the appliance.
    std::map<std::string, std::string> Files(const std::string& dir) {
        auto r = a.RunFn([&] {
            for (const auto& e : std::filesystem::directory_iterator(dir))
                if (e.path().filename() != "lost+found") printf("%s\n", e.path().filename().c_str());
            return 0;
        });
        std::map<std::string, std::string> files;
        std::istringstream names(r.out);
        for (std::string n; std::getline(names, n);) files[n] = a.ReadFile(dir + "/" + n);
        return files;
    }
    std::map<std::string, std::string> BootFiles() { return testsupport::PartitionFiles(a, testsupport::kBootDev); }
    std::vector<std::string> Texts() { return LogTexts(a.Syslog(), "updater"); }
    bool Logged(const std::string& text) {
        auto texts = Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    Appliance a;
};

// Mounts the boot partition, backs up and installs the patch, then runs
// after(table, backup, install) before unmounting; 10 or 11 when the mount
// or the table fails, else after's answer.
template <typename After>
int BackupAndInstallThen(After after) {
    UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
    memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
    if (ARDOBootMount() != 0) return 10;
    if (ARDOBootInitPatch(table, UPDT_BOOT_PATCH_COUNT) != 0) return 11;
    int backup = ARDOBootBackupPatch(g_ctx, table, UPDT_BOOT_PATCH_COUNT);
    int install = ARDOBootInstallPatch(g_ctx, table, UPDT_BOOT_PATCH_COUNT, 0);
    int result = after(table, backup, install);
    ARDOBootUmount();
    return result;
}

// Backup and install; the partition then holds the new set, verified.
int BackupAndInstall() {
    return BackupAndInstallThen([](const UPDT_BOOT_PATCH_INFO*, int backup, int install) {
        return backup || install ? 12 : 0;
    });
}

// Backup, install and restore as the boot media stage does them on a
// failed install, printing "backup=<r> install=<r> restore=<r>".
int BackupInstallRestore() {
    return BackupAndInstallThen([](const UPDT_BOOT_PATCH_INFO* table, int backup, int install) {
        int restore = ARDOBootRestorePatch(g_ctx, table, UPDT_BOOT_PATCH_COUNT);
        printf("backup=%d install=%d restore=%d", backup, install, restore);
        return 0;
    });
}

// The restore gives back the previous images and checksum file byte for
// byte and removes what the install added.
class BootBackupByModel : public BootBackup, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(EmmcBoot, BootBackupByModel, ::testing::Bool());

TEST_P(BootBackupByModel, RestoreGivesBackThePreviousFiles) {
    const bool emmc = GetParam();
    {
        MakeBoot();
        MakePatch();
        auto before = BootFiles();
        ASSERT_EQ(before.count("checksum.ardo"), 1u);
        auto r = InPatch(BackupInstallRestore, emmc);
        ASSERT_EQ(r.status, 0) << r.err;
        // Without eMMC boot "hda1.tgz" was neither there nor installed: its
        // removal finds nothing, which the restore reports.
        EXPECT_EQ(r.out, emmc ? "backup=0 install=0 restore=0" : "backup=0 install=0 restore=-1");
        EXPECT_TRUE(BootFiles() == before);
        EXPECT_TRUE(Files(kBackupDir) == before);
        EXPECT_TRUE(Logged("Copying file [/volume1/ardob@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
        EXPECT_TRUE(Logged("Removing file [/tmp/bootmnt/hda1.tgz], result[" + std::string(emmc ? "0" : "-1") + "]"));
        EXPECT_EQ(Logged("Restore [hda1.tgz] fail, remove it from ardoboot"), !emmc);
        EXPECT_TRUE(Logged("Skip restoring [vendor]"));
    }
}

TEST_F(BootBackup, BackupFailures) {
    SamplePatch old = OldBoot();
    old.files.erase(old.files.begin());   // no zImage on the boot partition
    MakeBoot(old);
    MakePatch();
    auto backup = [] {
        UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
        memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
        if (ARDOBootMount() != 0) return 10;
        if (ARDOBootInitPatch(table, UPDT_BOOT_PATCH_COUNT) != 0) return 11;
        int rc = ARDOBootBackupPatch(g_ctx, table, UPDT_BOOT_PATCH_COUNT);
        ARDOBootUmount();
        printf("%d", rc);
        return 0;
    };
    auto r = InPatch(backup);
    EXPECT_EQ(r.out, "-1");
    EXPECT_EQ(Texts(), std::vector<std::string>{"fail to backup images. cp -f /tmp/bootmnt/zImage /volume1/ardob@ckup"});

    // The backup directory cannot be made.
    a.Remove(kBackupDir);
    a.WriteFile("/volume1/ardob@ckup", "in the way");
    r = InPatch(backup);
    EXPECT_EQ(r.out, "-1");
    EXPECT_EQ(Texts(), std::vector<std::string>{"fail to create ardob@ckup."});
}

// A file that exists but is copied only in part (the volume ran out of room)
// fails the backup, required or not: only an absent file is skipped.
TEST_F(BootBackup, PartialCopyOfAnExistingFileFails) {
    MakeBoot();
    MakePatch();
    a.Run({"/bin/mv", "/bin/cp", "/bin/cp.real"});
    a.InstallScript("/bin/cp",
                    "case \"$2\" in *checksum.ardo) head -c 100 \"$2\" > \"$3/checksum.ardo\"; exit 1;; esac\n"
                    "exec /bin/cp.real \"$@\"\n");
    auto r = InPatch([] {
        UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
        memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
        if (ARDOBootMount() != 0) return 10;
        if (ARDOBootInitPatch(table, UPDT_BOOT_PATCH_COUNT) != 0) return 11;
        int rc = ARDOBootBackupPatch(g_ctx, table, UPDT_BOOT_PATCH_COUNT);
        ARDOBootUmount();
        printf("%d", rc);
        return 0;
    });
    EXPECT_EQ(r.out, "-1");
    EXPECT_EQ(Texts(),
              std::vector<std::string>{"fail to backup images. cp -f /tmp/bootmnt/checksum.ardo /volume1/ardob@ckup"});
}

// The backup directory is root's alone whatever the umask; one that others
// could write into, or a link, is replaced, and no copy goes through a link.
TEST_F(BootBackup, BackupDirectoryIsRootsAloneAndNeverFollowsLinks) {
    MakeBoot();
    MakePatch();
    a.WriteFile("/etc/sentinel", "keep");
    a.MakeDirs("/etc/sentinel.d");
    a.WriteFile("/etc/sentinel.d/zImage", "keep");
    auto backup = [&] {
        return InPatch([] {
            umask(0);
            UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
            memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
            if (ARDOBootMount() != 0) return 10;
            if (ARDOBootInitPatch(table, UPDT_BOOT_PATCH_COUNT) != 0) return 11;
            int rc = ARDOBootBackupPatch(g_ctx, table, UPDT_BOOT_PATCH_COUNT);
            ARDOBootUmount();
            return rc == 0 ? 0 : 1;
        });
    };
    auto asUser = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"});
        return a.Run(argv).status;
    };
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"made anew under umask 0", [] {}},
        {"left open to others by an earlier run, a link planted in it",
         [&] {
             a.MakeDirs(kBackupDir, 0777);
             ASSERT_EQ(a.Run({"/bin/chmod", "0777", kBackupDir}).status, 0);
             ASSERT_EQ(asUser({"/bin/ln", "-s", "/etc/sentinel", std::string(kBackupDir) + "/zImage"}), 0);
         }},
        {"another user's directory",
         [&] {
             a.MakeDirs("/volume1/plant", 0777);
             ASSERT_EQ(a.Run({"/bin/chmod", "0777", "/volume1/plant"}).status, 0);
             ASSERT_EQ(asUser({"/bin/mkdir", "-m", "0700", "/volume1/plant/ardob@ckup"}), 0);
             ASSERT_EQ(asUser({"/bin/ln", "-s", "/etc/sentinel", "/volume1/plant/ardob@ckup/rd.gz"}), 0);
             ASSERT_EQ(a.Run({"/bin/mv", "/volume1/plant/ardob@ckup", kBackupDir}).status, 0);
         }},
        {"a link to a directory", [&] { a.Symlink("/etc/sentinel.d", kBackupDir); }},
        {"root's own directory with a link left in it",
         [&] {
             a.MakeDirs(kBackupDir, 0700);
             a.Symlink("/etc/sentinel", std::string(kBackupDir) + "/grub_cksum.ardo");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        a.Remove(kBackupDir);
        c.plant();
        ASSERT_EQ(backup().status, 0);
        struct stat st {};
        ASSERT_EQ(lstat(a.HostPath(kBackupDir).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        if (std::string(c.what) != "root's own directory with a link left in it") {
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        auto boot = BootFiles();
        for (const char* name : {"zImage", "rd.gz", "grub_cksum.ardo", "checksum.ardo"}) {
            ASSERT_EQ(lstat(a.HostPath(std::string(kBackupDir) + "/" + name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
            EXPECT_TRUE(a.ReadFile(std::string(kBackupDir) + "/" + name) == boot[name]) << name;
        }
        EXPECT_EQ(a.ReadFile("/etc/sentinel"), "keep");
        EXPECT_EQ(a.ReadFile("/etc/sentinel.d/zImage"), "keep");
    }
}

// "vender" is kept and put back under its own name.
TEST_F(BootBackup, VenderIsKeptUnderItsFileName) {
    SamplePatch old = OldBoot();
    old.files.push_back({"vender", 3000});
    MakeBoot(old);
    SamplePatch patch = testsupport::DefaultBootPatch();
    patch.files.push_back({"vender", 5000});
    MakePatch(patch);
    std::string oldVender = BootFiles()["vender"];
    auto r = InPatch([] {
        UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
        memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
        if (ARDOBootMount() != 0) return 10;
        if (ARDOBootInitPatch(table, UPDT_BOOT_PATCH_COUNT) != 0) return 11;
        int backup = ARDOBootBackupPatch(g_ctx, table, UPDT_BOOT_PATCH_COUNT);
        FILE* f = fopen("/tmp/bootmnt/vender", "we");
        fputs("new", f);
        fclose(f);
        int restore = ARDOBootRestorePatch(g_ctx, table, UPDT_BOOT_PATCH_COUNT);
        ARDOBootUmount();
        printf("%d %d", backup, restore);
        return 0;
    });
    EXPECT_EQ(r.out, "0 -1");   // -1: "hda1.tgz" had nothing to remove
    EXPECT_EQ(a.ReadFile("/volume1/ardob@ckup/vender"), oldVender);
    EXPECT_EQ(BootFiles()["vender"], oldVender);
    EXPECT_TRUE(Logged("Restoring [vendor]"));
}

// The rollback after a late failure restores the images and removes the
// staged archives; when its mount fails it does nothing at all.
TEST_F(BootBackup, Rollback) {
    MakeBoot();
    MakePatch();
    auto before = BootFiles();
    a.WriteFile("/volume1/ArdoUpgrade.tar", "staged");
    auto installed = InPatch(BackupAndInstall);
    ASSERT_EQ(installed.status, 0);
    auto after = BootFiles();
    ASSERT_FALSE(after == before);

    // Rollback whose mount fails: the lock cannot be raised without the
    // install counter.
    a.Remove("/proc/sys/kernel/ardo_install_flag");
    auto rollback = [&] {
        return InPatch([] {
            UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
            memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
            for (auto& row : table) row.blInPatch = access(row.szFile, F_OK) == 0;
            int ret = UPDTBootRollback(g_ctx, table, UPDT_BOOT_PATCH_COUNT);
            if (ret == 0) UPDTRemoveStagedFiles(g_ctx);   // as the flow's late path does
            printf("%d", ret);
            return 0;
        });
    };
    auto r = rollback();
    EXPECT_EQ(r.out, "-1");
    EXPECT_EQ(Texts(), std::vector<std::string>{"fail to rollback flash (mount)"});
    EXPECT_TRUE(BootFiles() == after);
    EXPECT_TRUE(a.Exists(kBackupDir));
    EXPECT_TRUE(a.Exists("/volume1/ArdoUpgrade.tar"));

    a.SetKernelFile("ardo_install_flag", "0");
    r = rollback();
    EXPECT_EQ(r.out, "0");
    EXPECT_TRUE(Logged("fail to rollback flash (restore)"));   // "hda1.tgz": nothing to remove
    EXPECT_TRUE(BootFiles() == before);
    EXPECT_FALSE(a.Exists("/volume1/ArdoUpgrade.tar"));
    EXPECT_TRUE(a.Exists(kBackupDir));   // removed by the update's exit path
}

}  // namespace

namespace {

// The retry after a run cut inside its install: the partition no longer
// matches its checksum file (the old one gone, the new "zImage" in, a
// staged copy left), the first run's backup does. The backup is kept and
// the partition gets it back first; when the retry's install fails too,
// the partition ends with the old set, verified, and so does the backup.
TEST_F(BootBackup, RetryAfterACutInstallKeepsTheVerifiedBackup) {
    MakeBoot();
    MakePatch();
    const auto before = BootFiles();
    auto r = InPatch([] {
        UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
        memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
        if (ARDOBootMount() != 0) return 10;
        if (ARDOBootInitPatch(table, UPDT_BOOT_PATCH_COUNT) != 0) return 11;
        printf("%d", ARDOBootBackupPatch(g_ctx, table, UPDT_BOOT_PATCH_COUNT));
        ARDOBootUmount();
        return 0;
    });
    ASSERT_EQ(r.out, "0");
    const auto backup = Files(kBackupDir);
    a.Mount(testsupport::kBootDev, "/mnt/part", "ext2");
    a.Remove("/mnt/part/checksum.ardo");
    a.WriteFile("/mnt/part/zImage", a.ReadFile(std::string(kPatchDir) + "/zImage"));
    a.WriteFile("/mnt/part/.rd.gz.new", "half");
    a.Umount("/mnt/part");

    // The retry's install fails: no line for "rd.gz" in the patch's checksum file.
    SamplePatch patch = testsupport::DefaultBootPatch();
    patch.files[1].listed = false;
    MakePatch(patch);
    r = InPatch(BackupInstallRestore);
    EXPECT_EQ(r.out, "backup=0 install=-1 restore=-1");   // restore: "hda1.tgz" was never there
    EXPECT_TRUE(BootFiles() == before);
    EXPECT_TRUE(Files(kBackupDir) == backup);
    r = a.RunFn([] {
        if (ARDOBootMount() != 0) return 10;
        printf("%d %d", ARDOBootVerifyPatch(ARDO_BOOT_MOUNT_POINT), ARDOBootVerifyPatch(kBackupDir));
        ARDOBootUmount();
        return 0;
    });
    EXPECT_EQ(r.out, "0 0");
}

}  // namespace

namespace {

// A restore that cannot copy one file back switches nothing: the partition
// keeps the complete set it holds, verified, rather than a mix of both.
TEST_F(BootBackup, RestoreWithAFailedCopySwitchesNothing) {
    MakeBoot();
    MakePatch();
    a.Run({"/bin/mv", "/bin/cp", "/bin/cp.real"});
    a.InstallScript("/bin/cp", "case \"$2\" in */ardob@ckup/rd.gz) exit 1;; esac\nexec /bin/cp.real \"$@\"\n");
    auto r = InPatch(BackupInstallRestore);
    EXPECT_EQ(r.out, "backup=0 install=0 restore=-1");
    EXPECT_TRUE(Logged("Restore [rd.gz] fail, remove it from ardoboot"));
    auto files = BootFiles();
    std::set<std::string> names;
    for (const auto& [n, content] : files) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"zImage", "rd.gz", "grub_cksum.ardo", "checksum.ardo"}));
    EXPECT_TRUE(files["zImage"] == a.ReadFile(std::string(kPatchDir) + "/zImage"));
    r = testsupport::VerifyBootPartition(a);
    EXPECT_EQ(r.out, "0");
}

}  // namespace

namespace {

// The backup directory goes only while the boot partition verifies; when
// it does not (or cannot be mounted) it stays for the next run's repair,
// and one line says so and why.
TEST_F(BootBackup, BackupIsRemovedOnlyWhileTheBootPartitionVerifies) {
    MakeBoot();
    MakePatch();
    ASSERT_EQ(InPatch(BackupAndInstall).status, 0);
    auto remove = [&] { return InPatch([] { UPDTRemoveBackupDir(g_ctx); return 0; }); };

    a.Mount(testsupport::kBootDev, "/mnt/part", "ext2");
    const std::string sums = a.ReadFile("/mnt/part/checksum.ardo");
    a.Remove("/mnt/part/checksum.ardo");
    a.Umount("/mnt/part");
    ASSERT_EQ(remove().status, 0);
    EXPECT_TRUE(a.Exists(std::string(kBackupDir) + "/zImage"));
    EXPECT_EQ(Texts(), std::vector<std::string>{
                           "keep /volume1/ardob@ckup: the boot partition does not verify against its checksum file"});

    a.Remove("/proc/sys/kernel/ardo_install_flag");   // no mount without the install counter
    ASSERT_EQ(remove().status, 0);
    EXPECT_TRUE(a.Exists(std::string(kBackupDir) + "/zImage"));
    EXPECT_TRUE(Logged("keep /volume1/ardob@ckup: the boot partition cannot be mounted"));
    a.SetKernelFile("ardo_install_flag", "0");

    a.Mount(testsupport::kBootDev, "/mnt/part", "ext2");
    a.WriteFile("/mnt/part/checksum.ardo", sums);
    a.Umount("/mnt/part");
    ASSERT_EQ(remove().status, 0);
    EXPECT_FALSE(a.Exists(kBackupDir));
    EXPECT_EQ(Texts(), std::vector<std::string>{});
}

// A partition that verifies is not replaced by a backup that does not: the
// restore leaves the new set in place.
TEST_F(BootBackup, RestoreKeepsAVerifiedPartitionWhenTheBackupDoesNotVerify) {
    MakeBoot();
    MakePatch();
    ASSERT_EQ(InPatch(BackupAndInstall).status, 0);
    const auto installed = BootFiles();
    a.WriteFile(std::string(kBackupDir) + "/zImage", "worn out");
    auto r = InPatch([] {
        UPDT_BOOT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
        memcpy(table, UPDT_BOOT_PATCH_TABLE, sizeof table);
        for (auto& row : table) row.blInPatch = access(row.szFile, F_OK) == 0;
        printf("%d", UPDTBootRollback(g_ctx, table, UPDT_BOOT_PATCH_COUNT));
        return 0;
    });
    EXPECT_EQ(r.out, "0");
    EXPECT_TRUE(Logged("/volume1/ardob@ckup does not verify, the boot partition is kept as it is"));
    EXPECT_TRUE(Logged("fail to rollback flash (restore)"));
    EXPECT_TRUE(BootFiles() == installed);
    EXPECT_EQ(testsupport::VerifyBootPartition(a).out, "0");
}

}  // namespace
