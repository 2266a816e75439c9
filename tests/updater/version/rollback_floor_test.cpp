// The rollback floor on the road a user's appliance takes: an installed
// system with a trust store and a shipped minimum floor, a patch made and
// signed by naos-patch, the installed updater's --launch. The floor never
// fails open: a lost or damaged stored floor is the shipped minimum, a
// floor that cannot be raised is reported, and two updates at once end at
// the higher counter.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "auth/rollback_floor.h"
#include "support/appliance.h"
#include "support/created_patch.h"
#include "support/full_patch.h"
#include "support/syslog_text.h"
#include "support/update_state.h"

namespace {

using appliance::Appliance;
using testsupport::CreatedPatch;
using testsupport::kPatchDir;

constexpr char kInstalled[] = "/usr/sbin/updater";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kUpdateLog[] = "/var/log/ardoupdate.log";
constexpr char kWaiting[] = "waiting for the rollback floor lock";

// The installed system and the tool's signed patch of that counter, on a
// volume with room for copies of it.
CreatedPatch Prepare(Appliance& a, testsupport::CreateOptions options) {
    testsupport::FullPatch hand;
    hand.root.segmentBytes = 256 << 10;
    testsupport::PrepareFullUpdate(a, hand, 256ull << 20);
    CreatedPatch made = testsupport::RemakeWithTool(a, options);
    a.InstallUpdater(kInstalled);
    return made;
}

appliance::RunResult Launch(Appliance& a, const std::string& dir = kPatchDir) {
    appliance::RunOptions opts;
    opts.cwd = "/tmp";
    a.ClearSyslog();
    return a.Run({kInstalled, "--launch", dir, "-x"}, opts);
}

std::vector<std::string> Texts(Appliance& a) { return testsupport::LogTexts(a.Syslog(), "updater"); }

// The reasons of the refusals logged.
std::vector<std::string> Refusals(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts)
        if (t.rfind("patch refused: ", 0) == 0) out.push_back(t.substr(15));
    return out;
}

int Count(const std::vector<std::string>& texts, const std::string& start) {
    int n = 0;
    for (const std::string& t : texts) n += t.rfind(start, 0) == 0;
    return n;
}

// The update of made is in place: boot and factory partitions, the staged
// root archive, a recovery copy that -a accepts.
void ExpectInstalled(Appliance& a, const CreatedPatch& made) {
    a.Mount("/dev/ardoboot2", "/mnt/boot", "ext2");
    EXPECT_TRUE(a.ReadFile("/mnt/boot/zImage") == made.zImage);
    EXPECT_TRUE(a.ReadFile("/mnt/boot/rd.gz") == made.ramdisk);
    a.Umount("/mnt/boot");
    a.Mount("/dev/ardoboot1", "/mnt/factory", "ext2");
    EXPECT_EQ(a.ReadFile("/mnt/factory/GRUB_VER"), "GRUB_VERSION=4\n");
    a.Umount("/mnt/factory");
    EXPECT_TRUE(a.ReadFile("/volume1/ArdoUpgrade.tar") == made.tar);
    EXPECT_FALSE(a.Exists("/volume1/ardob@ckup"));
    a.Mount("/dev/md0", "/mnt/root", "ext4");
    auto check = a.Run({kInstalled, "-a", "/mnt/root"});
    EXPECT_EQ(check.status, 0) << check.err;
    a.Umount("/mnt/root");
}

// A refusal that wrote nothing: status 40, letter A, the reason logged
// once. Returns the log's texts.
std::vector<std::string> ExpectRefused(Appliance& a, const appliance::RunResult& r,
                                       const testsupport::UpdateState& before, const std::string& reason) {
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(a.ReadFile(kProgress).substr(0, 6), "A:-40:");
    std::vector<std::string> texts = Texts(a);
    std::vector<std::string> refusals = Refusals(texts);
    EXPECT_EQ(refusals.size(), 1u) << ::testing::PrintToString(texts);
    if (!refusals.empty()) {
        EXPECT_NE(refusals[0].find(reason), std::string::npos) << refusals[0];
    }
    testsupport::UpdateState after = testsupport::SnapshotUpdateState(a);
    EXPECT_TRUE(after.boot == before.boot) << "boot partition changed";
    EXPECT_TRUE(after.factory == before.factory) << "factory partition changed";
    EXPECT_TRUE(after.system == before.system) << "system partition (recovery copy) changed";
    EXPECT_EQ(after.volume, before.volume);
    EXPECT_EQ(after.floor, before.floor);
    return texts;
}

// The next boot installs the staged root archive: of it, the floor only
// needs its "/etc.defaults".
void NextBoot(Appliance& a) {
    ASSERT_EQ(a.Run({"/bin/tar", "-xf", "/volume1/ArdoUpgrade.tar", "-C", "/", "etc.defaults"}).status, 0);
}

// A patch that ships the minimum 4 installs (counter 5); the next system
// has that minimum. With the stored floor then lost or damaged, the
// minimum still refuses an older release, signed by the same key (counter
// 3, made with a root that shipped the minimum 1): never 0. A
// shipped minimum that cannot be used refuses every patch; a stored floor
// another user could have written is refused, not replaced.
TEST(RollbackFloor, LostOrDamagedFloorIsTheShippedMinimum) {
    Appliance a;
    CreatedPatch made = Prepare(a, {.counter = 5,
                                    .shippedMinimum = "4\n",
                                    .others = {{"/volume1/older", 3, "1\n"}, {"/volume1/at-minimum", 4, "4\n"}}});
    ASSERT_EQ(Launch(a).status, 0);
    ExpectInstalled(a, made);
    EXPECT_EQ(a.ReadFile(AUTH_FLOOR_FILE), "5\n");
    NextBoot(a);
    ASSERT_EQ(a.ReadFile(AUTH_FLOOR_MINIMUM_FILE), "4\n");

    const std::string below = "counter 3 is below the rollback floor 4";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string reason;
        bool damaged = false;   // logged as a stored floor that did not count
    };
    const std::vector<Case> cases = {
        {"stored floor deleted", [&] { a.Remove(AUTH_FLOOR_FILE); }, below},
        {"stored floor malformed", [&] { a.WriteFile(AUTH_FLOOR_FILE, "garbage\n"); }, below, true},
        {"stored floor empty", [&] { a.WriteFile(AUTH_FLOOR_FILE, ""); }, below, true},
        {"stored floor without its LF", [&] { a.WriteFile(AUTH_FLOOR_FILE, "7"); }, below, true},
        {"stored floor too long", [&] { a.WriteFile(AUTH_FLOOR_FILE, std::string(40, '9') + "\n"); }, below, true},
        {"stored floor of another user", [&] {
             a.WriteFile(AUTH_FLOOR_FILE, "1\n");
             a.Chown(AUTH_FLOOR_FILE);
         }, "rollback floor: /etc/updater/rollback.floor is not root's"},
        {"stored floor a directory", [&] {
             a.Remove(AUTH_FLOOR_FILE);
             a.MakeDirs(AUTH_FLOOR_FILE);
         }, "rollback floor: /etc/updater/rollback.floor is not a regular file"},
        {"shipped minimum missing", [&] { a.Remove(AUTH_FLOOR_MINIMUM_FILE); },
         "rollback floor: /etc.defaults/updater/rollback.minimum is missing beside the trust store"},
        {"shipped minimum malformed", [&] { a.WriteFile(AUTH_FLOOR_MINIMUM_FILE, "4 \n"); },
         "rollback floor: /etc.defaults/updater/rollback.minimum is not a counter and LF"},
        {"shipped minimum of another user", [&] { a.Chown(AUTH_FLOOR_MINIMUM_FILE); },
         "rollback floor: /etc.defaults/updater/rollback.minimum is not root's"},
        {"shipped minimum a link", [&] {
             a.Remove(AUTH_FLOOR_MINIMUM_FILE);
             a.Symlink("trust.conf", AUTH_FLOOR_MINIMUM_FILE);
         }, "rollback floor: /etc.defaults/updater/rollback.minimum is a link"},
    };
    const std::string minimum = a.ReadFile(AUTH_FLOOR_MINIMUM_FILE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.Remove(AUTH_FLOOR_DIR);
        a.WriteFile(AUTH_FLOOR_FILE, "5\n");
        a.Remove(AUTH_FLOOR_MINIMUM_FILE);
        a.WriteFile(AUTH_FLOOR_MINIMUM_FILE, minimum);
        c.change();
        testsupport::UpdateState before = testsupport::SnapshotUpdateState(a);
        std::vector<std::string> texts = ExpectRefused(a, Launch(a, "/volume1/older"), before, c.reason);
        EXPECT_EQ(Count(texts, "rollback floor: /etc/updater/rollback.floor"), c.damaged ? 1 : 0)
            << ::testing::PrintToString(texts);
    }

    // At the minimum itself a patch installs over a damaged stored floor,
    // which the raise replaces.
    a.Remove(AUTH_FLOOR_DIR);
    a.Remove(AUTH_FLOOR_MINIMUM_FILE);
    a.WriteFile(AUTH_FLOOR_MINIMUM_FILE, minimum);
    a.WriteFile(AUTH_FLOOR_FILE, "garbage\n");
    auto r = Launch(a, "/volume1/at-minimum");
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(Texts(a));
    EXPECT_EQ(a.ReadFile(AUTH_FLOOR_FILE), "4\n");
}

// The floor's directory is read-only: the update completes (nothing is
// undone) and the floor left lower is reported with its own status and
// letter, in the system log and the update log.
TEST(RollbackFloor, FloorThatCannotBeRaisedIsReported) {
    Appliance a;
    CreatedPatch made = Prepare(a, {.counter = 2});
    a.WriteFile(AUTH_FLOOR_FILE, "1\n");
    a.Mount(AUTH_FLOOR_DIR, AUTH_FLOOR_DIR, "", MS_BIND);
    a.Mount("none", AUTH_FLOOR_DIR, "", MS_REMOUNT | MS_BIND | MS_RDONLY);
    auto r = Launch(a);
    EXPECT_EQ(r.status, 44) << r.err;
    EXPECT_EQ(a.ReadFile(kProgress).substr(0, 5), "F:-44");
    std::vector<std::string> texts = Texts(a);
    EXPECT_EQ(Count(texts, "Failed to raise the rollback floor to 2: /etc/updater/rollback.floor"), 1)
        << ::testing::PrintToString(texts);
    EXPECT_EQ(Count(texts, "Failed to accomplish the update!"), 0);
    const std::string log = a.ReadFile(kUpdateLog);
    EXPECT_NE(log.find("The update has been completed!!"), std::string::npos) << log;
    EXPECT_NE(log.find("The update has been completed, but the rollback floor could not be raised."),
              std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to accomplish"), std::string::npos) << log;
    a.Umount(AUTH_FLOOR_DIR);
    EXPECT_EQ(a.ReadFile(AUTH_FLOOR_FILE), "1\n");
    ExpectInstalled(a, made);
}

// Runs in the background keep logging while the test waits for them: the
// log is drained as it goes (a full "/dev/log" queue would hold them).
class Watch {
public:
    explicit Watch(Appliance& a) : a_(a) {}

    // Waits (two minutes at most) until done() holds.
    bool For(const std::function<bool()>& done) {
        for (int i = 0; i < 2400; ++i) {
            Drain();
            if (done()) return true;
            usleep(50000);
        }
        return false;
    }
    // The exit status of the background run tag, or -1 when it did not end.
    int StatusOf(const std::string& tag) {
        const std::string file = "/tmp/" + tag + ".status";
        if (!For([&] { return a_.Exists(file) && !a_.ReadFile(file).empty(); })) return -1;
        return std::stoi(a_.ReadFile(file));
    }
    // The log since it was last cleared.
    const std::vector<std::string>& Drain() {
        texts_ = Texts(a_);
        return texts_;
    }

private:
    Appliance& a_;
    std::vector<std::string> texts_;
};

// Starts the launch of dir in the background; its status goes to
// "/tmp/<tag>.status".
void StartLaunch(Appliance& a, const std::string& tag, const std::string& dir) {
    const std::string script = "cd /tmp && { " + std::string(kInstalled) + " --launch '" + dir + "' -x; echo $? > /tmp/" +
                               tag + ".status; } > /tmp/" + tag + ".out 2>&1 < /dev/null &";
    ASSERT_EQ(a.Run({"/bin/sh", "-c", script}).status, 0);
}

// Two updates at once, counters 9 and 6, in both orders. The test holds the
// floor lock while the first starts, so that it is seen waiting for it;
// the second starts once the first is past its authentication and waits
// for the whole of the first. The floor ends at 9: a 6 that comes second
// finds the floor at 9 and is refused, so no older patch is installed
// after a newer one either.
TEST(RollbackFloor, TwoUpdatesAtOnceEndAtTheHigherCounter) {
    Appliance a;
    CreatedPatch made = Prepare(a, {.counter = 9, .others = {{"/volume1/six", 6}, {"/volume1/nine", 9}}});
    struct Order {
        std::string first, second;
        int secondStatus;
    };
    for (const Order& o : {Order{"nine", "six", 40}, Order{"six", "nine", 0}}) {
        SCOPED_TRACE(o.first + " then " + o.second);
        a.WriteFile(AUTH_FLOOR_FILE, "5\n");
        for (const char* file : {"/tmp/release", "/tmp/holding", "/tmp/first.status", "/tmp/second.status"})
            a.Remove(file);
        a.ClearSyslog();
        Watch watch(a);
        a.WriteFile(AUTH_FLOOR_LOCK_FILE, "", 0600);
        ASSERT_EQ(a.Run({"/bin/sh", "-c",
                         std::string("/usr/bin/flock ") + AUTH_FLOOR_LOCK_FILE +
                             " /bin/sh -c 'touch /tmp/holding; while [ ! -e /tmp/release ]; do sleep 0.05; done'"
                             " > /dev/null 2>&1 < /dev/null &"})
                      .status,
                  0);
        ASSERT_TRUE(watch.For([&] { return a.Exists("/tmp/holding"); }));
        StartLaunch(a, "first", "/volume1/" + o.first);
        ASSERT_TRUE(watch.For([&] { return Count(watch.Drain(), kWaiting) == 1; }));
        EXPECT_FALSE(a.Exists("/tmp/first.status"));
        a.WriteFile("/tmp/release", "");
        // Past its authentication, the first update holds the lock.
        ASSERT_TRUE(watch.For([&] {
            std::string p = a.Exists(kProgress) ? a.ReadFile(kProgress) : "";
            return !p.empty() && (p[0] == 'P' || p[0] == 'C');
        }));
        StartLaunch(a, "second", "/volume1/" + o.second);
        ASSERT_TRUE(watch.For([&] { return Count(watch.Drain(), kWaiting) == 2; })) << ::testing::PrintToString(watch.Drain());
        EXPECT_EQ(watch.StatusOf("first"), 0) << a.ReadFile("/tmp/first.out");
        EXPECT_EQ(watch.StatusOf("second"), o.secondStatus) << a.ReadFile("/tmp/second.out");
        std::vector<std::string> refusals = Refusals(watch.Drain());
        if (o.secondStatus != 0) {
            EXPECT_EQ(refusals, std::vector<std::string>{"counter 6 is below the rollback floor 9"});
        } else {
            EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals);
        }
        EXPECT_EQ(a.ReadFile(AUTH_FLOOR_FILE), "9\n");
        ExpectInstalled(a, made);
    }
}

// Without a trust store nothing of the floor is read, written or locked:
// a damaged floor and a missing minimum do not matter.
TEST(RollbackFloor, WithoutATrustStoreNothingChanges) {
    Appliance a;
    CreatedPatch made = Prepare(a, {.trustStore = false, .counter = 3});
    a.Remove(AUTH_FLOOR_MINIMUM_FILE);
    a.WriteFile(AUTH_FLOOR_FILE, "garbage\n");
    auto r = Launch(a);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.ReadFile(kProgress).substr(0, 4), "R:0:");
    EXPECT_EQ(a.ReadFile(AUTH_FLOOR_FILE), "garbage\n");
    EXPECT_FALSE(a.Exists(AUTH_FLOOR_LOCK_FILE));
    ExpectInstalled(a, made);
}

}  // namespace
