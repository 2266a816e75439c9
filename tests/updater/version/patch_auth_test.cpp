// Authenticated patches end to end: the real updater in the appliance, with
// a trust store, against signed patches and each kind of forgery. A refused
// patch leaves the boot and factory partitions, the volume, the recovery
// copy and the rollback floor as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corelib/unique_fd.h"
#include "auth/rollback_floor.h"
#include "support/appliance.h"
#include "support/created_patch.h"
#include "support/full_patch.h"
#include "support/sample_patch.h"
#include "support/signed_patch.h"
#include "support/syslog_text.h"
#include "support/update_state.h"
#include "support/tree_listing.h"

namespace {

using appliance::Appliance;
using testsupport::kPatchDir;
using testsupport::SignOptions;
using testsupport::TestKey;

constexpr char kInstalled[] = "/usr/sbin/updater";
constexpr char kTrust[] = "/etc.defaults/updater/trust.conf";
constexpr char kFloor[] = "/etc/updater/rollback.floor";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kProgress[] = "/tmp/update.progress";

std::string P(const std::string& name) { return std::string(kPatchDir) + "/" + name; }

struct Keys {
    TestKey k1 = testsupport::NewTestKey();
    TestKey k2 = testsupport::NewTestKey();
    TestKey k3 = testsupport::NewTestKey();
};

Keys& TheKeys() {
    static Keys keys;
    return keys;
}

void Sign(Appliance& a, const SignOptions& options) {
    ASSERT_EQ(a.RunFn([&] { return testsupport::SignPatch(kPatchDir, options); }).status, 0);
}

// An installed system that trusts the given store and a full patch with a
// strings file, signed as options says.
void Prepare(Appliance& a, const std::string& trust, const SignOptions& options) {
    testsupport::PrepareFullUpdate(a);
    a.WriteFile(P("texts/enu/strings"), "full_volume_desc=\"FULL\"\n");
    a.InstallUpdater(kInstalled);
    if (!trust.empty()) a.WriteFile(kTrust, trust);
    Sign(a, options);
}

// What a refused run must leave as it was.
using State = testsupport::UpdateState;

State Snapshot(Appliance& a) { return testsupport::SnapshotUpdateState(a); }

appliance::RunResult Launch(Appliance& a, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {kInstalled, "--launch", kPatchDir};
    argv.insert(argv.end(), args.begin(), args.end());
    appliance::RunOptions opts;
    opts.cwd = "/tmp";
    a.ClearSyslog();
    return a.Run(argv, opts);
}

std::vector<std::string> Refusals(Appliance& a) {
    std::vector<std::string> out;
    for (const std::string& line : testsupport::LogTexts(a.Syslog(), "updater"))
        if (line.rfind("patch refused: ", 0) == 0) out.push_back(line.substr(15));
    return out;
}

void ExpectNothingWritten(Appliance& a, const State& before);

// Checks a refusal: status 40, letter A, the message, one log line with the
// reason, and nothing written.
void ExpectRefused(Appliance& a, const appliance::RunResult& r, const State& before, const std::string& reason) {
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(a.ReadFile(kProgress).substr(0, 10), "A:-40:    ");
    std::vector<std::string> refusals = Refusals(a);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(reason), std::string::npos) << refusals[0];
    EXPECT_EQ(a.ReadFile(kMessage), "extramsg=\"The update package could not be authenticated and was not installed (" +
                                        refusals[0] + ").\"\n");
    ExpectNothingWritten(a, before);
}

void ExpectNothingWritten(Appliance& a, const State& before) {
    State after = Snapshot(a);
    EXPECT_TRUE(after.boot == before.boot) << "boot partition changed";
    EXPECT_TRUE(after.factory == before.factory) << "factory partition changed";
    EXPECT_TRUE(after.system == before.system) << "system partition (recovery copy) changed";
    EXPECT_EQ(after.volume, before.volume);
    EXPECT_EQ(after.floor, before.floor);
}

void Flip(Appliance& a, const std::string& path) {
    std::string s = a.ReadFile(path);
    s[s.size() / 2] ^= 0x01;
    a.WriteFile(path, s);
}

TEST(PatchAuth, SignedPatchInstallsThroughTheLaunchAndRaisesTheFloor) {
    Keys& k = TheKeys();
    Appliance a;
    Prepare(a, testsupport::TrustStoreText(1, {&k.k1}), {{&k.k1}, 7});
    a.WriteFile(kFloor, "5\n");
    appliance::RunResult r = Launch(a, {"-x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Refusals(a).empty());
    EXPECT_EQ(a.ReadFile(kProgress).substr(0, 4), "R:0:");
    EXPECT_EQ(a.ReadFile(kFloor), "7\n");
    struct stat st {};
    ASSERT_EQ(stat(a.HostPath(kFloor).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(a.Exists("/volume1/ArdoUpgrade.tar"));

    // The same patch again: the counter equals the floor, still accepted;
    // the floor is never lowered by a lower counter either.
    Sign(a, {{&k.k1}, 7});
    EXPECT_EQ(Launch(a, {"-x"}).status, 0);
    EXPECT_EQ(a.ReadFile(kFloor), "7\n");
}

// Every forgery the upgrade machinery can meet, through the verified launch.
TEST(PatchAuth, EachForgeryIsRefusedWithNothingWritten) {
    Keys& k = TheKeys();
    const std::string trust = testsupport::TrustStoreText(1, {&k.k1, &k.k2}, {});
    struct Case {
        const char* name;
        std::function<void(Appliance&)> forge;
        std::string reason;
        std::string store = {};  // another trust store
    };
    auto resign = [](Appliance& a, void (*edit)(std::string&)) {
        std::string m = a.ReadFile(P("patch.manifest"));
        edit(m);
        a.WriteFile(P("patch.manifest"), m);
        a.WriteFile(P("patch.sig"), testsupport::SignaturesFor(m, {&TheKeys().k1}));
    };
    const std::vector<Case> cases = {
        {"boot image", [](Appliance& a) { Flip(a, P("zImage")); }, "file zImage does not match its hash"},
        {"root archive", [](Appliance& a) { Flip(a, P("hda1.tgz")); }, "file hda1.tgz does not match"},
        {"VERSION", [](Appliance& a) { Flip(a, P("VERSION")); }, "file VERSION does not match"},
        {"checksum file", [](Appliance& a) { Flip(a, P("checksum.ardo")); }, "file checksum.ardo does not match"},
        {"program", [](Appliance& a) { Flip(a, P("updater")); }, "file updater does not match"},
        {"strings file", [](Appliance& a) { Flip(a, P("texts/enu/strings")); }, "file texts/enu/strings does not"},
        {"file added", [](Appliance& a) { a.WriteFile(P("texts/extra"), "x"); }, "file texts/extra is not listed"},
        {"file removed", [](Appliance& a) { a.Remove(P("grub.conf")); }, "file grub.conf is missing"},
        {"file replaced by a link", [](Appliance& a) {
             a.Remove(P("rd.gz"));
             a.Symlink(P("zImage"), P("rd.gz"));
         }, "file rd.gz is not a regular file"},
        {"file replaced by a FIFO", [](Appliance& a) {
             a.Remove(P("stage2"));
             ASSERT_EQ(a.Run({"/usr/bin/mkfifo", P("stage2")}).status, 0);
         }, "file stage2 is not a regular file"},
        {"file replaced by a directory", [](Appliance& a) {
             a.Remove(P("GRUB_VER"));
             a.MakeDirs(P("GRUB_VER"));
         }, "file GRUB_VER is not a regular file"},
        {"file writable by others", [](Appliance& a) { ASSERT_EQ(a.Run({"/bin/chmod", "o+w", P("rd.gz")}).status, 0); },
         "file rd.gz is not root's"},
        {"file of another user", [](Appliance& a) { a.Chown(P("VERSION")); }, "file VERSION is not root's"},
        {"unknown key", [](Appliance& a) { Sign(a, {{&TheKeys().k3}, 1}); }, "key " + TheKeys().k3.id + ": unknown key"},
        {"revoked key", [](Appliance&) {}, ": revoked key",
         testsupport::TrustStoreText(1, {&k.k1, &k.k2}, {&k.k1})},
        {"threshold not met", [](Appliance&) {}, "signatures of 1 trusted keys, 2 needed",
         testsupport::TrustStoreText(2, {&k.k1, &k.k2})},
        {"signature of another manifest", [](Appliance& a) {
             a.WriteFile(P("patch.sig"), testsupport::SignaturesFor("naos-patch-manifest 1\n", {&TheKeys().k1}));
         }, "signatures of 0 trusted keys"},
        {"manifest with trailing bytes", [&](Appliance& a) { resign(a, [](std::string& m) { m += "file 1"; }); },
         "patch.manifest line"},
        {"manifest with CR", [&](Appliance& a) {
             resign(a, [](std::string& m) { m.insert(m.find('\n'), "\r"); });
         }, "patch.manifest line 1: CR byte"},
        {"manifest with NUL", [&](Appliance& a) {
             resign(a, [](std::string& m) { m[m.find(" grub.conf") + 1] = '\0'; });
         }, "NUL byte"},
        {"manifest with an overlong line", [&](Appliance& a) {
             resign(a, [](std::string& m) { m += "file 1 " + std::string(64, 'a') + " z" + std::string(4100, 'z') + "\n"; });
         }, "longer than 4096 bytes"},
        {"manifest with an endless size", [&](Appliance& a) {
             resign(a, [](std::string& m) { m.insert(m.find("\nfile ") + 6, std::string(40, '9')); });
         }, "bad size"},
        {"counter below the floor", [](Appliance& a) { a.WriteFile(kFloor, "2\n"); },
         "counter 1 is below the rollback floor 2"},
        {"another model", [](Appliance& a) { Sign(a, {{&TheKeys().k1}, 1, "ardo_x86_64_qn999"}); },
         "the patch is for model ardo_x86_64_qn999"},
        {"manifest missing", [](Appliance& a) { a.Remove(P("patch.manifest")); }, "patch.manifest: No such file"},
        {"trust store not parsing", [](Appliance& a) { a.WriteFile(kTrust, "naos-patch-trust 1\n"); }, "trust store: "},
        {"trust store writable by others", [](Appliance& a) {
             ASSERT_EQ(a.Run({"/bin/chmod", "0666", kTrust}).status, 0);
         }, "trust store: /etc.defaults/updater/trust.conf is not root's"},
        {"trust store of another user", [](Appliance& a) { a.Chown(kTrust); }, "trust store: "},
        {"trust store a link", [](Appliance& a) {
             a.WriteFile("/etc.defaults/real.conf", a.ReadFile(kTrust));
             a.Remove(kTrust);
             a.Symlink("/etc.defaults/real.conf", kTrust);
         }, "trust store: /etc.defaults/updater/trust.conf is a link"},
        {"trust store directory writable by others", [](Appliance& a) {
             ASSERT_EQ(a.Run({"/bin/chmod", "0777", "/etc.defaults/updater"}).status, 0);
         }, "trust store: /etc.defaults/updater is not root's"},
        {"floor of another user", [](Appliance& a) {
             a.WriteFile(kFloor, "0\n");
             a.Chown(kFloor);
         }, "rollback floor: /etc/updater/rollback.floor is not root's"},
    };
    // One appliance; before each case the patch, the trust store and the
    // floor are put back as they were.
    Appliance a;
    Prepare(a, trust, {{&k.k1}, 1});
    ASSERT_EQ(a.Run({"/bin/cp", "-a", kPatchDir, "/seed-patch"}).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.Remove(kPatchDir);
        ASSERT_EQ(a.Run({"/bin/cp", "-a", "/seed-patch", kPatchDir}).status, 0);
        for (const char* path : {"/etc.defaults/updater", "/etc.defaults/real.conf", "/etc/updater", kMessage})
            a.Remove(path);
        a.WriteFile(kTrust, c.store.empty() ? trust : c.store);
        a.WriteFile(AUTH_FLOOR_MINIMUM_FILE, testsupport::kShippedMinimum);
        c.forge(a);
        State before = Snapshot(a);
        ExpectRefused(a, Launch(a), before, c.reason);
        EXPECT_FALSE(a.Exists("/volume1/ArdoUpgrade.tar.gz"));
    }
}

// Nothing unsigned acts as an instruction, on the road a user's appliance
// takes: a patch made and signed by the maker's tool, the installed program,
// --launch. A marker or directory added after signing, a special bit, a
// file capability or another mode than the listed one is refused with
// nothing written; without a trust store the same patch runs as it always
// did (the marker skips the boot update).
TEST(PatchAuth, NothingUnsignedActsAsAnInstruction) {
    Appliance a;
    testsupport::PrepareFullUpdate(a);
    a.WriteFile("/root/maker/sas/sas_upgrade", "#!/bin/sh\n", 0755);
    testsupport::CreateOptions create;
    create.createArgs = {"--sas-tool", "/root/maker/sas"};
    testsupport::RemakeWithTool(a, create);
    a.InstallUpdater(kInstalled);
    ASSERT_EQ(a.Run({kInstalled, "--verify", kPatchDir}).status, 0);
    ASSERT_NE(a.ReadFile(P("patch.manifest")).find("\ndir 0755 sas_fw_upgrade_tool\n"), std::string::npos);
    ASSERT_EQ(a.Run({"/bin/cp", "-a", kPatchDir, "/seed-patch"}).status, 0);
    auto chmod = [](const char* name, const char* mode) {
        return [=](Appliance& app) { ASSERT_EQ(app.Run({"/bin/chmod", mode, P(name)}).status, 0); };
    };
    auto mkdir = [](const char* name) { return [=](Appliance& app) { app.MakeDirs(P(name)); }; };
    struct Case {
        const char* name;
        std::function<void(Appliance&)> forge;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"noflashupdate, a directory", mkdir("noflashupdate"), "directory noflashupdate is not listed in the manifest"},
        {".update_ardoboot1, a directory", mkdir(".update_ardoboot1"), "directory .update_ardoboot1 is not listed"},
        {"packages, an empty directory", mkdir("packages"), "directory packages is not listed"},
        {"noflashupdate, a file", [](Appliance& app) { app.WriteFile(P("noflashupdate"), ""); },
         "file noflashupdate is not listed in the manifest"},
        {"a file in a listed directory", [](Appliance& app) { app.WriteFile(P("sas_fw_upgrade_tool/run"), "x"); },
         "file sas_fw_upgrade_tool/run is not listed"},
        {"the program set-uid", chmod("updater", "04755"), "file updater is set-uid"},
        {"a file set-gid", chmod("VERSION", "02644"), "file VERSION is set-gid"},
        {"a listed directory sticky", chmod("sas_fw_upgrade_tool", "01755"), "directory sas_fw_upgrade_tool is sticky"},
        {"the program given a capability", [](Appliance& app) {
             ASSERT_EQ(app.RunFn([] { return testsupport::GiveFileCapability(P("updater")); }).status, 0);
         }, "file updater has file capabilities"},
        {"the program's mode changed", chmod("updater", "0700"), "file updater has mode 0700, the manifest says 0755"},
        {"a directory's mode changed", chmod("sas_fw_upgrade_tool", "0700"),
         "directory sas_fw_upgrade_tool has mode 0700, the manifest says 0755"},
    };
    auto restore = [&] {
        a.Remove(kPatchDir);
        ASSERT_EQ(a.Run({"/bin/cp", "-a", "/seed-patch", kPatchDir}).status, 0);
        for (const char* path : {"/etc/updater", kMessage}) a.Remove(path);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        c.forge(a);
        State before = Snapshot(a);
        ExpectRefused(a, Launch(a), before, c.reason);
    }

    // Control: without a trust store a marker and a set-uid program count
    // as they always did.
    restore();
    a.Remove(kTrust);
    a.MakeDirs(P("noflashupdate"));
    chmod("updater", "04755")(a);
    State before = Snapshot(a);
    appliance::RunResult r = Launch(a);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> log = testsupport::LogTexts(a.Syslog(), "updater");
    EXPECT_NE(std::find(log.begin(), log.end(), "==== Skip flash update ===="), log.end());
    EXPECT_TRUE(Refusals(a).empty());
    State after = Snapshot(a);
    EXPECT_TRUE(after.boot == before.boot) << "boot partition changed";
    EXPECT_TRUE(after.factory == before.factory) << "factory partition changed";
    EXPECT_TRUE(a.Exists("/volume1/ArdoUpgrade.tar.gz") || a.Exists("/volume1/ArdoUpgrade.tar"));
}

// Started by its path, -f and --verify refuse as well; without a store
// --verify answers 0.
TEST(PatchAuth, EveryModeRefusesAForgedPatch) {
    Keys& k = TheKeys();
    Appliance a;
    Prepare(a, testsupport::TrustStoreText(1, {&k.k1}), {{&k.k1}, 1});
    EXPECT_EQ(a.Run({kInstalled, "--verify", kPatchDir}).status, 0);
    Flip(a, P("stage2"));
    State before = Snapshot(a);

    a.ClearSyslog();
    appliance::RunResult r = a.Run({kInstalled, "--verify", kPatchDir});
    EXPECT_EQ(r.status, 40);
    EXPECT_NE(r.err.find("file stage2 does not match its hash"), std::string::npos) << r.err;
    EXPECT_EQ(Refusals(a).size(), 1u);
    EXPECT_FALSE(a.Exists(kMessage));
    EXPECT_EQ(a.Run({kInstalled, "--verify", "/nowhere"}).status, 3);

    appliance::RunOptions opts;
    opts.cwd = "/tmp";
    a.ClearSyslog();
    ExpectRefused(a, a.Run({P("updater")}, opts), before, "file stage2 does not match");
    a.Remove(kMessage);
    a.ClearSyslog();
    ExpectRefused(a, a.Run({P("updater"), "-f", kPatchDir}, opts), before, "file stage2 does not match");

    a.Remove(kTrust);
    EXPECT_EQ(a.Run({kInstalled, "--verify", kPatchDir}).status, 0);
}

// The upgrade machinery's road with a trust store: -p (twice: the second
// finds the installed databases at the patch's version), -d, then the
// update, each through the launch of the installed program. None of them
// writes into the patch: after each it is the tree that was signed, and it
// installs. -d refuses a patch changed after signing, and without a store
// answers as before.
TEST(PatchAuth, PreCheckDiskCheckAndUpdateLeaveThePatchAsSigned) {
    Keys& k = TheKeys();
    Appliance a;
    testsupport::PrepareFullUpdate(a);
    a.WriteFile(P("texts/enu/strings"), "must_read_description_short=\"Read this first\"\n");
    a.WriteFile("/tmp/db/disk-compatibility/cfg.version", "8\n");
    a.WriteFile("/tmp/db/disk-compatibility/cfg.db", "{}");
    a.WriteFile("/tmp/db/disk-compatibility/fresh.version", "1\n");
    a.WriteFile("/tmp/db/disk-compatibility/fresh.db", "{}");
    ASSERT_EQ(a.Run({"/bin/tar", "-cf", P("DiskCompatibilityDB.tar"), "-C", "/tmp/db", "disk-compatibility"}).status, 0);
    a.Remove("/tmp/db");
    a.WriteFile("/var/lib/disk-compatibility/cfg.version", "8\n");
    a.WriteFile("/var/lib/disk-compatibility/cfg.db", "installed");
    a.InstallUpdater(kInstalled);
    a.WriteFile(kTrust, testsupport::TrustStoreText(1, {&k.k1}));
    Sign(a, {{&k.k1}, 1});
    const std::string signedTree = testsupport::TreeListing(a, kPatchDir);
    auto expectAsSigned = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(testsupport::TreeListing(a, kPatchDir), signedTree);
        EXPECT_TRUE(Refusals(a).empty());
    };

    for (int run = 0; run < 2; ++run) {
        appliance::RunResult r = Launch(a, {"-p", "-l", "enu"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(a.ReadFile("/tmp/customized_reason"),
                  "leading_note=Read this first\ncan_continue=yes\nreason=\n");
        expectAsSigned("-p");
    }
    EXPECT_EQ(a.ReadFile("/var/lib/disk-compatibility/cfg.db"), "installed");
    EXPECT_EQ(a.ReadFile("/var/lib/disk-compatibility/fresh.version"), "1\n");

    // -d from the installer (no "/initrd"), against a system on the disk.
    a.Mount("/dev/md0", "/mnt", "ext4");
    a.WriteFile("/mnt/etc.defaults/VERSION", testsupport::SampleSystemVersion());
    a.WriteFile("/mnt/etc.defaults/ardoinfo.conf", testsupport::SampleSystemInfo());
    a.Umount("/mnt");
    a.Remove("/initrd");
    EXPECT_EQ(Launch(a, {"-d", kPatchDir}).status, 0);
    expectAsSigned("-d");
    a.WriteFile("/initrd", "");

    appliance::RunResult r = Launch(a, {"-x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.ReadFile(kProgress).substr(0, 4), "R:0:");
    EXPECT_EQ(a.ReadFile(kFloor), "1\n");
    expectAsSigned("the update");
    EXPECT_EQ(a.Run({kInstalled, "--verify", kPatchDir}).status, 0);

    // The patch's own -d authenticates too: 40 for a changed "VERSION" (one
    // the rules would admit), nothing of the patch read; without a store it
    // answers as before.
    a.Remove("/initrd");
    std::string version = a.ReadFile(P("VERSION"));
    a.WriteFile(P("VERSION"), version.replace(version.find("42218"), 5, "42219"));
    a.ClearSyslog();
    EXPECT_EQ(a.Run({P("updater"), "-d", kPatchDir}).status, 40);
    std::vector<std::string> refusals = Refusals(a);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].rfind("file VERSION does not match its hash", 0), 0u) << refusals[0];
    EXPECT_FALSE(a.Exists(kMessage));
    EXPECT_EQ(a.Run({"/bin/grep", "-c", "/tmpRoot", "/proc/mounts"}).out, "0\n");
    a.Remove(kTrust);
    EXPECT_EQ(a.Run({P("updater"), "-d", kPatchDir}).status, 0);
}

// Waits (a minute at most) until the one process that strace started is
// held at the entry of call nr; a fixed sleep is too short on a loaded machine
// or in the sanitizer build, where the launcher's own check takes longer.
bool WaitUntilTraceeEnters(pid_t strace, long nr) {
    std::string want = std::to_string(nr) + " ";
    for (int i = 0; i < 6000; ++i) {
        std::ifstream children("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
        pid_t tracee = 0;
        if (children >> tracee) {
            std::ifstream call("/proc/" + std::to_string(tracee) + "/syscall");
            std::string line;
            if (std::getline(call, line) && line.rfind(want, 0) == 0) return true;
        }
        usleep(10000);
    }
    return false;
}

// The launch runs the bytes it verified: a program swapped in after the
// check never runs, and a patch file changed after it is refused by the
// launched program's own check.
TEST(PatchAuth, ChangesAfterTheLaunchCheckedThePatchDoNotCount) {
    Keys& k = TheKeys();
    Appliance a;
    Prepare(a, testsupport::TrustStoreText(1, {&k.k1}), {{&k.k1}, 1});
    std::string swapped = "#!/bin/sh\necho ran > /tmp/swapped-ran\n";
    a.ClearSyslog();
    State before;
    appliance::RunResult r = a.RunFn([&] {
        // strace holds the start of the verified copy for five seconds; the
        // swap happens once the launcher is seen waiting in that call.
        pid_t child = fork();
        if (child == 0) {
            const char* argv[] = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=execveat",
                                  "-e", "inject=execveat:delay_enter=5000000", kInstalled, "--launch", kPatchDir,
                                  nullptr};
            chdir("/tmp");
            appliance::WithoutLeakCheck();
            execv(argv[0], const_cast<char**>(argv));
            _exit(127);
        }
        if (!WaitUntilTraceeEnters(child, SYS_execveat)) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return 125;
        }
        std::ofstream(P("updater"), std::ios::trunc) << swapped;
        std::string image;
        {
            std::ifstream in(P("zImage"), std::ios::binary);
            image.assign(std::istreambuf_iterator<char>(in), {});
        }
        image[10] ^= 1;
        std::ofstream(P("zImage"), std::ios::binary | std::ios::trunc) << image;
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    });
    EXPECT_EQ(r.status, 40) << r.out << r.err;
    EXPECT_FALSE(a.Exists("/tmp/swapped-ran"));
    std::vector<std::string> refusals = Refusals(a);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], "file updater has 38 bytes, the manifest says " +
                               std::to_string(a.ReadFile(kInstalled).size()));
    EXPECT_EQ(a.ReadFile("/dev/ardoboot2").size() > 0, true);
    EXPECT_FALSE(a.Exists("/volume1/ArdoUpgrade.tar.gz"));
}

// Puts into the patch a root archive that ships trustText as the next
// system's trust store, with its checksum line.
void ShipTrustStore(Appliance& a, const std::string& trustText) {
    a.Remove("/tmp/rootfs");
    a.WriteFile("/tmp/rootfs/etc.defaults/updater/trust.conf", trustText);
    ASSERT_EQ(a.Run({"/bin/tar", "-cf", "/tmp/root.tar", "-C", "/tmp/rootfs", "etc.defaults"}).status, 0);
    ASSERT_EQ(a.Run({"/usr/bin/xz", "-c", "/tmp/root.tar"}, appliance::OutputTo(P("hda1.tgz"))).status, 0);
    ASSERT_EQ(a.RunFn([] {
        std::string line = testsupport::SampleChecksumLine(kPatchDir, "hda1.tgz");
        std::ifstream in(P("checksum.ardo"));
        std::string text;
        for (std::string l; std::getline(in, l);) text += l.find(" hda1.tgz ") != std::string::npos ? line : l + "\n";
        std::ofstream(P("checksum.ardo"), std::ios::trunc) << text;
        return line.empty() ? 1 : 0;
    }).status, 0);
}

// The next boot installs the root archive the update staged: here only its
// trust store matters.
void NextBoot(Appliance& a) {
    ASSERT_EQ(a.Run({"/bin/tar", "-xOf", "/volume1/ArdoUpgrade.tar", "etc.defaults/updater/trust.conf"},
                    appliance::OutputTo(kTrust)).status, 0);
}

// K1 alone, then K1 and K2 together, then K2 alone with K1 revoked: every
// key change ships with an update signed under the old rules.
TEST(PatchAuth, KeysRotateWithoutAFlagDay) {
    Keys& k = TheKeys();
    Appliance a;
    Prepare(a, testsupport::TrustStoreText(1, {&k.k1}), {{&k.k1}, 1});
    const std::string both = testsupport::TrustStoreText(2, {&k.k1, &k.k2});
    const std::string k2only = testsupport::TrustStoreText(1, {&k.k1, &k.k2}, {&k.k1});

    ShipTrustStore(a, both);
    Sign(a, {{&k.k1}, 1});
    ASSERT_EQ(Launch(a, {"-x"}).status, 0);
    NextBoot(a);
    ASSERT_EQ(a.ReadFile(kTrust), both);

    ShipTrustStore(a, k2only);
    Sign(a, {{&k.k1}, 2});
    EXPECT_EQ(a.Run({kInstalled, "--verify", kPatchDir}).status, 40);  // K1 alone no longer suffices
    Sign(a, {{&k.k1, &k.k2}, 2});
    ASSERT_EQ(Launch(a, {"-x"}).status, 0);
    NextBoot(a);
    ASSERT_EQ(a.ReadFile(kTrust), k2only);
    EXPECT_EQ(a.ReadFile(kFloor), "2\n");

    Sign(a, {{&k.k1}, 3});
    State before = Snapshot(a);
    ExpectRefused(a, Launch(a, {"-x"}), before, "key " + k.k1.id + ": revoked key");
    Sign(a, {{&k.k2}, 1});  // an older signed patch replayed
    before = Snapshot(a);
    a.Remove(kMessage);
    ExpectRefused(a, Launch(a, {"-x"}), before, "counter 1 is below the rollback floor 2");
    Sign(a, {{&k.k2}, 3});
    EXPECT_EQ(Launch(a, {"-x"}).status, 0);
    EXPECT_EQ(a.ReadFile(kFloor), "3\n");
}

// Companions the staging moves: a package directory and the index database.
const std::vector<std::pair<std::string, std::string>> kCompanions = {
    {"packages/a.spk", std::string(5000, 'a')}, {"packages/sub/b.spk", "b"}, {"indexdb.txz", std::string(3000, 'i')}};

// An installed system with a trust store, a signed patch with companions and
// a volume short of room, and what a run cut right after the staging moved
// the root archive and the companions leaves on the volume.
void PrepareMoved(Appliance& a, unsigned long long counter, bool prepared = false) {
    Keys& k = TheKeys();
    if (!prepared) testsupport::PrepareFullUpdate(a);
    for (const auto& [name, content] : kCompanions) a.WriteFile(P(name), content);
    a.InstallUpdater(kInstalled);
    a.WriteFile(kTrust, testsupport::TrustStoreText(1, {&k.k1}));
    Sign(a, {{&k.k1}, counter});
    // Short of room for the decompressed archive: the staging moves it.
    testsupport::LeaveRoomOnVolume(a, "/volume1", 11 << 20);
    for (const auto& [from, to] : {std::pair{"hda1.tgz", "ArdoUpgrade.tar.gz"}, {"packages", "ArdoUpgradePackages"},
                                   {"indexdb.txz", "ArdoUpgradeIndexdb.txz"}})
        ASSERT_EQ(a.Run({"/bin/mv", "-f", P(from), std::string("/volume1/") + to}).status, 0);
}

// A signed update cut after its staging moved the archive and companions
// out of the patch: the same launch again verifies them where they are
// staged and completes, and so does it once more after that.
TEST(PatchAuth, RerunAfterTheStagingMovedFilesCompletes) {
    Appliance a;
    PrepareMoved(a, 3);
    const std::string archive = a.ReadFile("/volume1/ArdoUpgrade.tar.gz");
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        appliance::RunResult r = Launch(a);
        EXPECT_EQ(r.status, 0) << r.err << testsupport::LogTexts(a.Syslog(), "updater").back();
        EXPECT_EQ(a.ReadFile(kProgress).substr(0, 4), "R:0:");
        EXPECT_TRUE(a.ReadFile("/volume1/ArdoUpgrade.tar.gz") == archive);
        EXPECT_FALSE(a.Exists("/volume1/ArdoUpgrade.tar"));
        EXPECT_NE(a.ReadFile("/volume1/checksum.ardo").find(" ArdoUpgrade.tar.gz "), std::string::npos);
        EXPECT_EQ(a.ReadFile("/volume1/ArdoUpgradePackages/sub/b.spk"), "b");
        EXPECT_EQ(a.ReadFile("/volume1/ArdoUpgradeIndexdb.txz"), kCompanions[2].second);
        EXPECT_EQ(a.ReadFile(kFloor), "3\n");
        EXPECT_FALSE(a.Exists("/volume1/ardob@ckup"));
        std::vector<std::string> log = testsupport::LogTexts(a.Syslog(), "updater");
        for (const char* name : {"hda1.tgz", "packages", "indexdb.txz"})
            EXPECT_NE(std::find(log.begin(), log.end(), std::string(name) + " was verified where an earlier run staged it"),
                      log.end()) << name;
    }
}

// The launch looks for what was staged on the volume of the arguments it
// passes on, and only there.
TEST(PatchAuth, LaunchLooksForStagedFilesOnTheVolumeItsRunUses) {
    Keys& k = TheKeys();
    Appliance a;
    Prepare(a, testsupport::TrustStoreText(1, {&k.k1}), {{&k.k1}, 1});
    a.AddVolume("/volume2", 64ull << 20);
    ASSERT_EQ(a.Run({"/bin/mv", "-f", P("hda1.tgz"), "/volume2/ArdoUpgrade.tar.gz"}).status, 0);
    State before = Snapshot(a);
    ExpectRefused(a, Launch(a), before, "file hda1.tgz is missing");
    a.Remove(kMessage);
    appliance::RunResult r = Launch(a, {"-v", "/volume2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(a.ReadFile("/volume2/checksum.ardo").find(" ArdoUpgrade.tar.gz "), std::string::npos);
}

// A rerun that verified moved files where they are staged and then takes
// the late path (a dual-head system whose recovery copy fails) puts them
// back into the patch, the only copy of them, instead of removing them:
// the run after it completes.
TEST(PatchAuth, LatePathOfARerunPutsTheMovedFilesBack) {
    Appliance a;
    testsupport::PrepareFullUpdate(a);
    // Listed in the manifest, not in the checksum file: the recovery copy fails.
    a.WriteFile(P("unlisted.bin"), "no checksum line");
    const std::string info = a.ReadFile("/etc.defaults/ardoinfo.conf");
    PrepareMoved(a, 1, /*prepared=*/true);
    a.WriteFile("/etc.defaults/ardoinfo.conf", info + "support_dual_head=\"yes\"\n");
    appliance::RunResult r = Launch(a);
    EXPECT_EQ(r.status, 61) << r.err;
    for (const char* name : {"hda1.tgz", "packages/sub/b.spk", "indexdb.txz"}) EXPECT_TRUE(a.Exists(P(name))) << name;
    for (const char* name : {"ArdoUpgrade.tar.gz", "ArdoUpgradePackages", "ArdoUpgradeIndexdb.txz"})
        EXPECT_FALSE(a.Exists(std::string("/volume1/") + name)) << name;
    EXPECT_EQ(a.Run({kInstalled, "--verify", kPatchDir}).status, 0);

    a.WriteFile("/etc.defaults/ardoinfo.conf", info);
    a.Remove("/tmp/.dualhead");  // the cached answer
    r = Launch(a);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.ReadFile("/volume1/ArdoUpgradePackages/a.spk"), kCompanions[0].second);
}

// A staged copy changed after the cut run moved it: the rerun is refused
// before anything is written.
TEST(PatchAuth, RerunWithAChangedStagedCopyIsRefused) {
    struct Case {
        const char* name;
        std::function<void(Appliance&)> change;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"archive changed", [](Appliance& a) { Flip(a, "/volume1/ArdoUpgrade.tar.gz"); },
         "file hda1.tgz (staged as ArdoUpgrade.tar.gz) does not match its hash"},
        {"archive a link to a copy", [](Appliance& a) {
             ASSERT_EQ(a.Run({"/bin/mv", "/volume1/ArdoUpgrade.tar.gz", "/volume1/copy"}).status, 0);
             a.Symlink("/volume1/copy", "/volume1/ArdoUpgrade.tar.gz");
         }, "file hda1.tgz (staged as ArdoUpgrade.tar.gz) is not a regular file"},
        {"archive of another user", [](Appliance& a) { a.Chown("/volume1/ArdoUpgrade.tar.gz"); },
         "file hda1.tgz (staged as ArdoUpgrade.tar.gz) is not root's"},
        {"index database changed", [](Appliance& a) { Flip(a, "/volume1/ArdoUpgradeIndexdb.txz"); },
         "file indexdb.txz (staged as ArdoUpgradeIndexdb.txz) does not match"},
        {"package added", [](Appliance& a) { a.WriteFile("/volume1/ArdoUpgradePackages/sub/c.spk", "c"); },
         "file ArdoUpgradePackages/sub/c.spk in the staged directory is not listed"},
        {"package removed", [](Appliance& a) { a.Remove("/volume1/ArdoUpgradePackages/a.spk"); },
         "file packages/a.spk is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a;
        PrepareMoved(a, 1);
        c.change(a);
        State before = Snapshot(a);
        ExpectRefused(a, Launch(a), before, c.reason);
    }
}

// With a trust store a run refuses, before it writes anything, a volume
// where another user could change what the next boot reads; without one it
// runs as before.
TEST(PatchAuth, VolumeThatOthersCanChangeIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::function<void(Appliance&)> open;
        std::string path;   // named in the log line
        std::string why;
    };
    auto earlier = [](const char* name) {
        return [name](Appliance& a) { a.WriteFile(std::string("/volume1/") + name, "earlier\n"); };
    };
    const std::vector<Case> cases = {
        {"volume open to all (sticky)",
         [](Appliance& a) { ASSERT_EQ(a.Run({"/bin/chmod", "1777", "/volume1"}).status, 0); },
         "/volume1", "is writable by group or others"},
        {"volume writable by root's group",
         [](Appliance& a) { ASSERT_EQ(a.Run({"/bin/chmod", "0775", "/volume1"}).status, 0); },
         "/volume1", "is writable by group or others"},
        {"staged archive of another user", [&](Appliance& a) {
             earlier("ArdoUpgrade.tar")(a);
             a.Chown("/volume1/ArdoUpgrade.tar");
         }, "/volume1/ArdoUpgrade.tar", "belongs to uid 1000"},
        {"moved archive writable by others", [&](Appliance& a) {
             earlier("ArdoUpgrade.tar.gz")(a);
             ASSERT_EQ(a.Run({"/bin/chmod", "0666", "/volume1/ArdoUpgrade.tar.gz"}).status, 0);
         }, "/volume1/ArdoUpgrade.tar.gz", "is writable by group or others"},
        {"checksum file a link", [](Appliance& a) { a.Symlink("/tmp/sums", "/volume1/checksum.ardo"); },
         "/volume1/checksum.ardo", "is a symbolic link"},
        {"package of another user deep down", [](Appliance& a) {
             a.WriteFile("/volume1/ArdoUpgradePackages/sub/x.spk", "x");
             a.Chown("/volume1/ArdoUpgradePackages/sub/x.spk");
         }, "/volume1/ArdoUpgradePackages/sub/x.spk", "belongs to uid 1000"},
        {"index database a FIFO", [](Appliance& a) {
             ASSERT_EQ(a.Run({"/usr/bin/mkfifo", "/volume1/ArdoUpgradeIndexdb.txz"}).status, 0);
         }, "/volume1/ArdoUpgradeIndexdb.txz", "is neither a regular file nor a directory"},
        {"SAS tool directory open to all", [](Appliance& a) {
             a.MakeDirs("/volume1/sas_fw_upgrade_tool", 0777);
             ASSERT_EQ(a.Run({"/bin/chmod", "0777", "/volume1/sas_fw_upgrade_tool"}).status, 0);
         }, "/volume1/sas_fw_upgrade_tool", "is writable by group or others"},
        {"backup image writable by others", [](Appliance& a) {
             a.WriteFile("/volume1/ardob@ckup/zImage", "old", 0646);
         }, "/volume1/ardob@ckup/zImage", "is writable by group or others"},
    };
    Keys& k = TheKeys();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a;
        Prepare(a, testsupport::TrustStoreText(1, {&k.k1}), {{&k.k1}, 1});
        c.open(a);
        State before = Snapshot(a);
        appliance::RunResult r = Launch(a);
        EXPECT_EQ(r.status, 43) << r.err;
        EXPECT_EQ(a.ReadFile(kProgress).substr(0, 10), "A:-43:    ");
        std::vector<std::string> log = testsupport::LogTexts(a.Syslog(), "updater");
        std::string line = "Refused volume /volume1: " + c.path + " " + c.why;
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; }))
            << line;
        ExpectNothingWritten(a, before);
    }

    // The control: without a trust store the staging replaces another
    // user's leftover as it always did.
    Appliance a;
    Prepare(a, "", {{&k.k1}, 1});
    cases[2].open(a);
    appliance::RunResult r = Launch(a);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.ReadFile(kProgress).substr(0, 4), "R:0:");
}

}  // namespace
