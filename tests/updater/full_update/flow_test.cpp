// The full update end to end: the real updater binary in the simulated
// appliance, on a whole sample patch, from admission to the exit path.
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/full_patch.h"
#include "support/sample_patch.h"

namespace {

using appliance::Appliance;
using testsupport::kPatchDir;

// Runs the updater in a simulated appliance and checks what it leaves behind: exit status,
// progress record, logs, boot and factory partitions, volume and system partition. Cases() builds
// a table of expectations, and one parameterized test takes each entry through preparation, the
// case's own setup, a snapshot of the old state, the run and the comparisons. The snapshots and
// the clearing of the system log have to come before the run, since later checks compare against
// them. Two separate tests cover the service reasons taken back after a failure and the cleanup
// after a signal. No appliance is shared between cases.
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kUpdateLog[] = "/var/log/ardoupdate.log";
constexpr char kCompleted[] = "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// Expected state of "/dev/ardoboot2" after the run. kNew means the patch's zImage and a changed
// "checksum.ardo", kNewKeepChecksum the patch's zImage beside the old checksum file, and kPrevious
// both as they were before.
enum class Boot { kNew, kNewKeepChecksum, kPrevious };
// The recovery copy in "/.ardo/patch": made, never started, or given up
// part-way (its checksum file is then never installed).
enum class Copy { kMade, kNone, kGivenUp };

// The defaults describe a successful full update, so an entry in Cases() names just what differs
// from that. The entries use designated initializers, which must follow the declaration order, so
// moving a field here means reordering the entries too.
struct Case {
    std::string name = {};
    std::vector<std::string> args = {};
    std::function<void(Appliance&)> setup = {};// after the patch is in place
    std::function<void(Appliance&)> verify = {};// further checks after the run
    testsupport::FullPatch patch = {};
    // Besides the exit status, this picks the text expected in the update log: zero wants the
    // completion text, other values want the failure line carrying this number.
    int status = 0;
    std::string progress = {};                  // the final record, without its six blanks
    Boot boot = Boot::kNew;
    // Kept apart from boot because the two can differ: a run that fails after the flash update
    // gets its old boot files back while the factory partition keeps the new ones.
    bool factoryUpdated = true;
    bool staged = true;                    // "ArdoUpgrade.tar" and its checksum line on the volume
    Copy recoveryCopy = Copy::kMade;       // "/.ardo/patch" on the system partition
    bool firmware = true;                  // the firmware tool ran against "/tmpRoot"
    // Each text is a substring searched for from the line after the previous match, so two entries
    // can't be satisfied by the same line.
    std::vector<std::string> logged = {};     // system-log texts, in this order
    // Substrings that may not occur in any collected line, wherever it stands. A short one such as
    // "Decompress" therefore rules out each message containing it.
    std::vector<std::string> notLogged = {};
    std::string message = {};                 // expected "extramsg", empty: no message file
    bool bareName = false;                 // started as "updater" from "/"
    // Size handed to PrepareFullUpdate for the system partition. 64 MiB leaves room for the patch;
    // the case that wants a refusal lowers it to 8 MiB.
    uint64_t systemBytes = 64ull << 20;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char kStartFlash[] = "==== Start flash update ====";

std::vector<Case> Cases() {
    std::vector<Case> c;
    c.push_back({.name = "Complete",
                 .setup =
                     [](Appliance& a) {
                         a.InstallScript(std::string(kPatchDir) + "/updater_manutil", "echo \"$@\" > /tmp/manutil.args\n");
                     },
                 .verify = [](Appliance& a) { EXPECT_EQ(a.ReadFile("/tmp/manutil.args"), std::string(kPatchDir) + " /volume1\n"); },
                 .progress = "R:0:",
                 .logged = {"/volume1/upd@te/updater_manutil exist, execute updater_manutil", kStartFlash, "==== Finish flash update ====", "successfully backup image for System Migration",
                            "Decompress hda1.tgz to ArdoUpgrade.tar", "checksum of /volume1/ArdoUpgrade.tar is written",
                            "==== Finish updater post-action ====", kCompleted},
                 .notLogged = {"Failed to accomplish the update!", "reset reason"}});
    // The marker file in the patch skips the flash step alone: both boot partitions stay old,
    // while the archive is still staged, the recovery copy made and the firmware tool run.
    c.push_back({.name = "NoFlashUpdate",
                 .patch = {.extra = {{"noflashupdate", ""}}},
                 .progress = "R:0:",
                 .boot = Boot::kPrevious,
                 .factoryUpdated = false,
                 .logged = {"==== Skip flash update ====", "Decompress hda1.tgz to ArdoUpgrade.tar", kCompleted},
                 .notLogged = {kStartFlash}});
    // With "-g" the run ends after the flash update and the post-action: new boot files and a new
    // checksum, but no staged archive, recovery copy or firmware call.
    c.push_back({.name = "GroupUpdate",
                 .args = {"-g"},
                 .progress = "R:0:",
                 .staged = false,
                 .recoveryCopy = Copy::kNone,
                 .firmware = false,
                 .logged = {kStartFlash, "==== Finish flash update ====", "==== Finish updater post-action ====", kCompleted},
                 .notLogged = {"fail to analyze", "Decompress", "backup image"}});
    // Adding "-r" to the group update changes one expectation about the media: the boot partition
    // keeps its old checksum file next to the new zImage.
    c.push_back({.name = "SmallGroupUpdate",
                 .args = {"-g", "-r", "/volume1"},
                 .progress = "R:0:",
                 .boot = Boot::kNewKeepChecksum,
                 .staged = false,
                 .recoveryCopy = Copy::kNone,
                 .firmware = false,
                 .logged = {kStartFlash, "==== Finish flash update ====", kCompleted},
                 .notLogged = {"Decompress"}});
    // Here the final record starts with "S" instead of "R". Unlike the group updates, this run
    // still calls the firmware tool.
    c.push_back({.name = "SmallUpdate",
                 .args = {"-r", "/volume1", "-s"},
                 .progress = "S:0:",
                 .boot = Boot::kNewKeepChecksum,
                 .staged = false,
                 .recoveryCopy = Copy::kNone,
                 .logged = {kStartFlash, kCompleted},
                 .notLogged = {"Decompress", "backup image"}});
    // Differs from SmallUpdate by "-i" in place of "-s": the recovery copy is made, and the final
    // record starts with "R" again.
    c.push_back({.name = "SmallUpdateWithRecoveryCopy",
                 .args = {"-r", "/volume1", "-i"},
                 .progress = "R:0:",
                 .boot = Boot::kNewKeepChecksum,
                 .staged = false,
                 .logged = {kStartFlash, "successfully backup image for System Migration", kCompleted},
                 .notLogged = {"Decompress"}});
    c.push_back({.name = "BareProgramName", .progress = "R:0:", .logged = {kCompleted}, .bareName = true});
    // The archive is replaced by plain text, so the failure comes only after the flash update has
    // finished. The boot partition must be rolled back, whereas the factory partition stays
    // updated and the recovery copy remains. The status 26 shows up negated in the record,
    // "C:-26:".
    c.push_back({.name = "StagingFails",
                 .args = {"-x"},
                 .setup = [](Appliance& a) { a.WriteFile(std::string(kPatchDir) + "/hda1.tgz", "not an xz archive"); },
                 .status = 26,
                 .progress = "C:-26:",
                 .boot = Boot::kPrevious,
                 .staged = false,
                 .firmware = false,
                 .logged = {"==== Finish flash update ====", "Fail to move/extract hda1 and packages!!",
                            "Restoring [zImage]", "No need to reset reason for v.25556 ",
                            "Failed to accomplish the update! (errno = 26)"},
                 .notLogged = {"fail to rollback flash (mount)", kCompleted}});
    // The refusal comes before the flash update starts, so nothing on the partitions may change,
    // and the user gets an explanation through the message file.
    c.push_back({.name = "NoRoomOnSystemPartition",
                 .status = 16,
                 .progress = "A:-16:",
                 .boot = Boot::kPrevious,
                 .factoryUpdated = false,
                 .staged = false,
                 .recoveryCopy = Copy::kNone,
                 .firmware = false,
                 .logged = {"fail to analyze, error = 16", "Failed to accomplish the update! (errno = 16)"},
                 .notLogged = {kStartFlash},
                 .message = "System volume is insufficient to extract upgrade patch, please backup all files and "
                            "restore to factory default.",
                 .systemBytes = 8ull << 20});
    // A volume path that is not a mount point of its own: nothing is written
    // there (it would land on the root file system), refused as a failed
    // volume check.
    for (const char* how : {"NotMounted", "LinkIntoAnotherVolume"}) {
        // Computed here and captured by value, because the setup function runs long after this
        // loop has ended.
        const bool link = std::string(how) == "LinkIntoAnotherVolume";
        c.push_back({.name = std::string("Volume") + how,
                     .args = {"-v", "/volume2"},
                     .setup =
                         [link](Appliance& a) {
                             if (link) {
                                 a.MakeDirs("/volume1/elsewhere");
                                 a.Symlink("/volume1/elsewhere", "/volume2");
                             } else {
                                 a.MakeDirs("/volume2");
                             }
                         },
                     .verify =
                         [](Appliance& a) {
                             // The trailing slash makes find follow "/volume2" when it is a
                             // symbolic link. A listing of just the directory itself proves that
                             // nothing was written, in the plain directory or behind the link.
                             EXPECT_EQ(a.Run({"/usr/bin/find", "/volume2/"}).out, "/volume2/\n");
                         },
                     .status = 16,
                     .progress = "A:-16:",
                     .boot = Boot::kPrevious,
                     .factoryUpdated = false,
                     .staged = false,
                     .recoveryCopy = Copy::kNone,
                     .firmware = false,
                     .logged = {"/volume2 is not a mounted volume", "Failed to accomplish the update! (errno = 16)"},
                     .notLogged = {kStartFlash}});
    }
    // The extra file has no line in the patch's checksum file, and the copy is given up over it.
    // This happens after the flash update, so the boot files must be restored and the whole update
    // ends with status 61 before any staging.
    c.push_back({.name = "DualHeadRecoveryCopyFails",
                 .setup =
                     [](Appliance& a) {
                         a.WriteFile("/etc.defaults/ardoinfo.conf",
                                     testsupport::SampleSystemInfo() + "supportraid=\"yes\"\nsupport_dual_head=\"yes\"\n");
                         a.WriteFile(std::string(kPatchDir) + "/unlisted.bin", "no checksum line");
                     },
                 .status = 61,
                 .progress = "C:-61:",
                 .boot = Boot::kPrevious,
                 .staged = false,
                 .recoveryCopy = Copy::kGivenUp,
                 .firmware = false,
                 .logged = {"==== Finish flash update ====", "Failed to backup image", "Restoring [zImage]",
                            "Failed to accomplish the update! (errno = 61)"},
                 .notLogged = {"Decompress"}});
    return c;
}

// The texts of every collected line, each without its "unit:line " prefix.
std::vector<std::string> Texts(Appliance& a) {
    std::vector<std::string> out;
    for (const auto& l : a.Syslog()) out.push_back(l.message);
    return out;
}

// Index of the first line at or after `from` that contains text, or -1.
int Find(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    // A start index equal to the number of lines is fine: the loop doesn't run and the result is
    // -1. Callers rely on this when the last match was the final line.
    for (int i = from; i < static_cast<int>(lines.size()); i++)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}

// Reads one file from a partition by mounting it briefly. It must unmount again, since every call
// uses the same mount point and the updater needs the partitions itself. A missing file yields
// "(missing)" instead of an error, so absence can be compared like content. The path has no
// leading slash.
std::string ReadOn(Appliance& a, const std::string& dev, const std::string& fs, const std::string& path) {
    a.Mount(dev, "/mnt/inspect", fs);
    std::string text = a.Exists("/mnt/inspect/" + path) ? a.ReadFile("/mnt/inspect/" + path) : "(missing)";
    a.Umount("/mnt/inspect");
    return text;
}

class FullUpdate : public ::testing::TestWithParam<Case> {};

TEST_P(FullUpdate, Run) {
    const Case& c = GetParam();
    Appliance a;
    // The patch has to be in place before setup runs, as some cases overwrite or add files in the
    // patch directory.
    testsupport::PrepareFullUpdate(a, c.patch, 96ull << 20, c.systemBytes);
    if (c.setup) c.setup(a);
    // Taken after setup and before the run, so the later comparisons use the files the updater was
    // really given and the media as they were before it touched them.
    std::string newZImage = a.ReadFile(std::string(kPatchDir) + "/zImage");
    std::string newStage2 = a.ReadFile(std::string(kPatchDir) + "/stage2");
    std::string oldChecksum = ReadOn(a, "/dev/ardoboot2", "ext2", "checksum.ardo");
    std::string oldStage2 = ReadOn(a, "/dev/ardoboot1", "ext2", "boot/grub/stage2");
    // Drops what the preparation logged, so that the ordered search and the forbidden texts see
    // only lines from the run.
    a.ClearSyslog();

    appliance::RunResult r;
    // Run() passes the full path as the program name, so this case calls execv itself to hand over
    // "updater" without a directory. The 127 is reached only if execv fails, and then the status
    // check reports it.
    if (c.bareName) {
        r = a.RunFn([] {
            const char* argv[] = {"updater", nullptr};
            execv((std::string(kPatchDir) + "/updater").c_str(), const_cast<char**>(argv));
            return 127;
        });
    } else {
        std::vector<std::string> argv = {std::string(kPatchDir) + "/updater"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        appliance::RunOptions opts;
        opts.cwd = "/tmp";
        r = a.Run(argv, opts);
    }
    std::vector<std::string> lines = Texts(a);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    // Adds the whole collected log to each failure reported from here on.
    SCOPED_TRACE(all);

    EXPECT_EQ(r.status, c.status) << r.err;
    // The last record, written over the start of the file; an older, longer
    // record may show behind its six blanks.
    std::string progress = a.ReadFile(kProgress);
    // Compares only the start of the file: for "R:0:" that is 4 characters plus 6 blanks, so the
    // first 10. A file shorter than that gives a shorter string and fails the comparison.
    EXPECT_EQ(progress.substr(0, c.progress.size() + 6), c.progress + "      ") << progress;
    std::string log = a.ReadFile(kUpdateLog);
    if (c.status == 0) {
        EXPECT_NE(log.find(kCompleted), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed to accomplish"), std::string::npos) << log;
    } else {
        // The leading tab and the closing line end are part of the match, so the text must stand
        // as the end of its own line in the log file, not merely occur somewhere.
        EXPECT_NE(log.find("\tFailed to accomplish the update! (errno = " + std::to_string(c.status) + ")\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find(kCompleted), std::string::npos) << log;
    }
    // Position after the last match. A text that isn't found leaves it unchanged, so the remaining
    // texts are still checked and one gap doesn't cause a row of further failures.
    int at = 0;
    for (const auto& text : c.logged) {
        int found = Find(lines, text, at);
        EXPECT_GE(found, 0) << "not logged in order: " << text;
        if (found >= 0) at = found + 1;
    }
    for (const auto& text : c.notLogged) EXPECT_EQ(Find(lines, text), -1) << "logged: " << text;
    // An empty expectation means that the file must not exist at all; otherwise its whole content
    // has to match, quotes and line end included.
    if (c.message.empty())
        EXPECT_FALSE(a.Exists(kMessage));
    else
        EXPECT_EQ(a.ReadFile(kMessage), "extramsg=\"" + c.message + "\"\n");

    // Boot and factory partitions.
    std::string zImage = ReadOn(a, "/dev/ardoboot2", "ext2", "zImage");
    std::string checksum = ReadOn(a, "/dev/ardoboot2", "ext2", "checksum.ardo");
    if (c.boot == Boot::kPrevious) {
        // Compared inside EXPECT_TRUE on purpose of readable output: EXPECT_EQ would print both
        // binary images on a mismatch.
        EXPECT_TRUE(zImage == testsupport::PreviousBootFile("zImage")) << "zImage is not the previous one";
        EXPECT_EQ(checksum, oldChecksum);
    } else {
        EXPECT_TRUE(zImage == newZImage) << "zImage is not the patch's";
        if (c.boot == Boot::kNew)
            EXPECT_NE(checksum, oldChecksum);
        else
            EXPECT_EQ(checksum, oldChecksum);
    }
    std::string stage2 = ReadOn(a, "/dev/ardoboot1", "ext2", "boot/grub/stage2");
    // Expected by factoryUpdated alone, whatever the boot partition shows. After StagingFails, for
    // example, this must be the new stage2 although the zImage is the previous one.
    EXPECT_TRUE(stage2 == (c.factoryUpdated ? newStage2 : oldStage2)) << "factory stage2";
    EXPECT_EQ(ReadOn(a, "/dev/ardoboot1", "ext2", "GRUB_VER"), c.factoryUpdated ? "GRUB_VERSION=4\n" : "GRUB_VERSION=3\n");

    // The volume: staged archive, no backup directory left.
    EXPECT_FALSE(a.Exists("/volume1/ardob@ckup"));
    EXPECT_EQ(a.Exists("/volume1/ArdoUpgrade.tar"), c.staged);
    if (c.staged) {
        // Only the length is compared, against the size of the uncompressed archive, which shows
        // that the staged file was decompressed in full.
        EXPECT_EQ(a.ReadFile("/volume1/ArdoUpgrade.tar").size(), testsupport::RootTarBytes({}));
        std::string line = a.ReadFile("/volume1/checksum.ardo");
        EXPECT_NE(line.find(" ArdoUpgrade.tar "), std::string::npos) << line;
        // Exactly one line end: the checksum file on the volume holds the archive's entry and no
        // other.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
    // Holds for each case, staged or not: no compressed archive may remain on the volume under
    // this name.
    EXPECT_FALSE(a.Exists("/volume1/ArdoUpgrade.tar.gz"));

    // The system partition: recovery copy and the firmware tool's mark.
    std::string copied = ReadOn(a, "/dev/md0", "ext4", ".ardo/patch/zImage");
    std::string copyChecksum = ReadOn(a, "/dev/md0", "ext4", ".ardo/patch/checksum.ardo");
    if (c.recoveryCopy == Copy::kMade) {
        EXPECT_TRUE(copied == newZImage) << "no recovery copy";
        EXPECT_NE(copyChecksum.find(" zImage "), std::string::npos) << copyChecksum;
    } else if (c.recoveryCopy == Copy::kNone) {
        EXPECT_EQ(copied, "(missing)");
    } else {
        // After a copy given up part-way, some files may already be there, so only the absence of
        // the checksum file is checked.
        EXPECT_EQ(copyChecksum, "(missing)");
    }
    // The mark holds the patch directory the tool was given, so this checks its argument as well
    // as the fact that it ran.
    EXPECT_EQ(ReadOn(a, "/dev/md0", "ext4", testsupport::kFirmwareMark),
              c.firmware ? std::string(kPatchDir) + "\n" : std::string("(missing)"));
    // Comes last, when the inspected partitions are unmounted again and the appliance is still up
    // for further commands.
    if (c.verify) c.verify(a);
}

// The case name becomes the test's suffix. GoogleTest requires these names to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Flow, FullUpdate, ::testing::ValuesIn(Cases()),
                         [](const auto& p) { return p.param.name; });

}  // namespace

namespace {

// A failed update on build 7135 takes the "naos-upgrade" stop reason off the
// package services before it logs its failure; the run fails early (no room
// on the system partition) so that no boot media are involved.
TEST(FullUpdateFailure, ResetsServiceReasonOnBuild7135) {
    Appliance a;
    testsupport::PrepareFullUpdate(a, {}, 96ull << 20, 8ull << 20);
    std::string version = testsupport::SampleSystemVersion();
    size_t at = version.find("buildnumber=");
    // Keeps the sample text up to "buildnumber=" and puts the new number in place of all that
    // followed.
    a.WriteFile("/etc.defaults/VERSION", version.substr(0, at) + "buildnumber=\"7135\"\n");
    const std::string cfg = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, "is_package": "yes"})";
    const std::string runtimeA = R"({"custom": ["naos-upgrade", "other"], "pause": "no"})";
    const std::string runtimeB = R"({"custom": ["other"]})";
    const std::string runtimeSys = R"({"custom": ["naos-upgrade"]})";
    a.WriteFile("/usr/ardo/etc/ardoservice.d/pkgA.cfg", cfg);
    a.WriteFile("/usr/ardo/etc/ardoservice.d/pkgB.cfg", cfg);
    // Has no "is_package" key, which is what sets it apart from the two packages. Its runtime file
    // carries the reason all the same, to show that the reset passes it by.
    a.WriteFile("/usr/ardo/etc/ardoservice.d/sysd.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": ["sysd"]}})");
    a.WriteFile("/run/ardoservice/service/pkgA.cfg", runtimeA);
    a.WriteFile("/run/ardoservice/service/pkgB.cfg", runtimeB);
    a.WriteFile("/run/ardoservice/service/sysd.cfg", runtimeSys);
    a.ClearSyslog();

    auto r = a.Run({std::string(kPatchDir) + "/updater"});
    EXPECT_EQ(r.status, 16);
    std::vector<std::string> lines = Texts(a);
    int start = Find(lines, "Start reset reason for v.7135 ");
    EXPECT_GE(start, 0);
    // Searching from the start line and asking for a greater index proves the order: the reset
    // begins before the failure is logged.
    EXPECT_GT(Find(lines, "Failed to accomplish the update! (errno = 16)", start), start);
    EXPECT_EQ(Find(lines, "Failed to reset"), -1);

    // pkgA keeps every other key of its runtime file and only "other" in
    // its list; pkgB had no reason and the system service is no package.
    std::string a1 = a.ReadFile("/run/ardoservice/service/pkgA.cfg");
    EXPECT_EQ(a1.find("naos-upgrade"), std::string::npos) << a1;
    EXPECT_NE(a1.find("\"other\""), std::string::npos) << a1;
    EXPECT_NE(a1.find("\"pause\""), std::string::npos) << a1;
    // Compared as whole text, so even a rewrite with the same keys in another layout would count
    // as a change.
    EXPECT_EQ(a.ReadFile("/run/ardoservice/service/pkgB.cfg"), runtimeB);
    EXPECT_EQ(a.ReadFile("/run/ardoservice/service/sysd.cfg"), runtimeSys);
}

}  // namespace

namespace {

// A termination signal while a partition is mounted: the run takes the
// mount down and gives back the boot lock and the install counter before it
// ends by the signal. The signal comes from a stand-in of "/bin/cp" the
// first time it runs with the partition mounted (the backup of the boot
// images, the recovery copy on the root partition).
TEST(FullUpdateSignal, MountsAreTakenDownBeforeTheEnd) {
    struct SignalCase {
        const char* mountPoint;
        int signal;
    } cases[] = {
        {"/tmp/bootmnt", SIGTERM},
        {"/tmp/bootmnt", SIGINT},
        {"/tmpRoot", SIGHUP},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(std::string(c.mountPoint) + " signal " + std::to_string(c.signal));
        // A new appliance for each signal, because the marker file and the replaced cp would
        // otherwise carry over into the next round.
        Appliance a;
        testsupport::PrepareFullUpdate(a);
        ASSERT_EQ(a.Run({"/bin/mv", "/usr/bin/cp", "/usr/bin/cp.real"}).status, 0);
        // The blanks around the mount point keep a longer path from matching. The marker is
        // created before the kill, so later calls go straight to the real program and just one
        // signal is sent. $PPID is the process that started the script, and the sleep gives it
        // time to react before the copy would go on.
        a.InstallScript("/usr/bin/cp", "if grep -q ' " + std::string(c.mountPoint) +
                                           " ' /proc/mounts && [ ! -e /tmp/signalled ]; then\n"
                                           "  : > /tmp/signalled; kill -" +
                                           std::to_string(c.signal) +
                                           " $PPID; sleep 5\n"
                                           "fi\n"
                                           "exec /usr/bin/cp.real \"$@\"\n");
        appliance::RunOptions opts;
        opts.cwd = "/tmp";
        auto r = a.Run({std::string(kPatchDir) + "/updater"}, opts);
        // Shows that cp really ran with the partition mounted; without this the later checks would
        // say nothing about an interrupted run.
        EXPECT_TRUE(a.Exists("/tmp/signalled"));
        // The shell's convention for an end by signal: SIGTERM (15) gives 143, SIGINT (2) gives
        // 130 and SIGHUP (1) gives 129.
        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        std::string mounts = a.ReadFile("/proc/mounts");
        EXPECT_EQ(mounts.find(" /tmp/bootmnt "), std::string::npos) << mounts;
        EXPECT_EQ(mounts.find(" /tmpRoot "), std::string::npos) << mounts;
        EXPECT_EQ(a.ReadFile("/proc/sys/kernel/ardo_install_flag"), "0\n");   // "1" while held
        // Flags of 0 make semget open an existing semaphore without creating one, so a missing
        // lock gives 99 instead of passing as a free one. The function's result arrives as the
        // exit status, and 1 is the value expected once the lock has been given back.
        auto lock = a.RunFn([] {
            int id = semget(0x9335808, 1, 0);
            return id < 0 ? 99 : semctl(id, 0, GETVAL);
        });
        EXPECT_EQ(lock.status, 1);
    }
}

}  // namespace
