// The hook tables and their runner: version selection, soft and hard hooks,
// child processes and exit statuses, also end to end through "-k pre" and
// "-k post".
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/cluster.h"
#include "support/syslog_text.h"
#include "updater/hooks/runner.h"
#include "updater/hooks/hooks.h"

namespace {

using appliance::Appliance;
using testsupport::LogTexts;

// Actions that leave a trace in "/tmp/ran" (one letter each) and end as named.
int32_t Ok() {
    // Each action runs in a forked child, so only a file carries the trace back. Append mode keeps
    // the letters in running order, and the fclose matters because the child ends without flushing
    // stdio.
    FILE* fp = fopen("/tmp/ran", "ae");
    fputs("o", fp);
    fclose(fp);
    return 0;
}
int32_t Fail() {
    FILE* fp = fopen("/tmp/ran", "ae");
    fputs("f", fp);
    fclose(fp);
    return -1;
}
int32_t Three() { return 3; }
// Killed by a signal that no handler (a sanitizer's included) can catch.
int32_t Crash() {
    raise(SIGKILL);
    return 0;
}
int32_t Chatty() {
    printf("from the hook\n");
    // Without this flush the text would be dropped at the child's exit anyway, and its absence
    // would say nothing about where stdout points.
    fflush(stdout);
    return 0;
}

class HookRunner : public ::testing::Test {
protected:
    // fn's value (0..255) with the runner's lines and the trace of actions.
    int Call(const std::function<int()>& fn) {
        // Both records are emptied first, so Ran() and Texts() tell only of the latest Call and
        // have to be read before the next one.
        a.Remove("/tmp/ran");
        a.ClearSyslog();
        auto r = a.RunFn(fn);
        out = r.out;
        return r.status;
    }
    std::vector<std::string> Texts() { return LogTexts(a.Syslog(), "updater_hook"); }
    // An absent file reads as "", meaning no tracing action ran; Three and Crash leave no letter
    // even when they run.
    std::string Ran() { return a.Exists("/tmp/ran") ? a.ReadFile("/tmp/ran") : ""; }
    Appliance a;
    std::string out;
};

TEST_F(HookRunner, TablesInOrder) {
    struct Row {
        uint32_t version;
        int32_t (*action)();
        int32_t type;
    };
    // A null action here means only that the pointer is not compared; that entry is called further
    // down instead.
    const std::vector<Row> pre = {
        {0, nullptr, HOOK_TYPE_HARD},   // does nothing
        {0, HAPreHookLegacy, HOOK_TYPE_HARD},
        {0, HAPreHookPackage, HOOK_TYPE_HARD},
        {0, HARestoreRemoteDiskInfo, HOOK_TYPE_HARD},
        {23722, UpdateArdoPKIVaultKey, HOOK_TYPE_SOFT},
        {25000, KptiSyncHook, HOOK_TYPE_HARD},
    };
    size_t n = 0;
    for (; g_rgPreUpdateHooks[n].action; ++n) {
        // ASSERT, not EXPECT: if the table grew past the six expected rows, going on would index
        // pre out of range.
        ASSERT_LT(n, pre.size());
        SCOPED_TRACE(n);
        EXPECT_EQ(g_rgPreUpdateHooks[n].version, pre[n].version);
        EXPECT_EQ(g_rgPreUpdateHooks[n].type, pre[n].type);
        if (pre[n].action) {
            EXPECT_EQ(g_rgPreUpdateHooks[n].action, pre[n].action);
        }
    }
    EXPECT_EQ(n, pre.size());
    EXPECT_EQ(g_rgPreUpdateHooks[0].action(), 0);
    ASSERT_NE(g_rgPostUpdateHooks[0].action, nullptr);
    EXPECT_EQ(g_rgPostUpdateHooks[0].action(), 0);
    EXPECT_EQ(g_rgPostUpdateHooks[0].type, HOOK_TYPE_HARD);
    EXPECT_EQ(g_rgPostUpdateHooks[1].action, nullptr);
}

TEST_F(HookRunner, ChildStatusOfAnAction) {
    struct {
        const char* name;
        int32_t (*action)();
        // The low byte of the action's return value, so -1 gives 255, or 128 plus the signal
        // number when a signal ended the child: 128 + 9 = 137 for SIGKILL.
        int status;
    } cases[] = {
        {"success", Ok, 0}, {"minus one", Fail, 255}, {"three", Three, 3}, {"crash", Crash, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Call([&] { return ForkHookAction(c.action); }), c.status);
    }
    // The child's streams are on /dev/null, and it ends without flushing what
    // the runner had buffered.
    EXPECT_EQ(Call([] {
                  // No newline and no flush, so the text may still be in the stdio buffer that the
                  // fork copies; a child that flushed it to the runner's output would make it
                  // appear twice.
                  printf("buffered ");
                  int ret = ForkHookAction(Chatty);
                  printf("%d\n", ret);
                  return 0;
              }),
              0);
    EXPECT_EQ(out, "buffered 0\n");
}

TEST_F(HookRunner, VersionSelection) {
    struct {
        // Version 0 runs for every build here; any other version is the last build the hook
        // applies to: 23722 runs at build 23722 and is skipped at 23723. Compared as unsigned,
        // build -1 becomes 4294967295 and exceeds 25000.
        uint32_t version;
        int build;
        bool runs;
    } cases[] = {
        {0, 99999, true},     {23722, 23722, true}, {23722, 23723, false}, {23722, 0, true},
        {25000, 24000, true}, {25000, 25001, false}, {25000, -1, false},  // -1 is the largest unsigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " for build " + std::to_string(c.build));
        // Fail tells a run from a skip: a skipped hook returns 0, just as a successful one would,
        // while Fail gives 255 and an "f".
        UpgradeHook hook = {c.version, Fail, HOOK_TYPE_HARD};
        EXPECT_EQ(Call([&] { return ExecHookAction(&hook, c.build); }), c.runs ? 255 : 0);
        EXPECT_EQ(Ran(), c.runs ? "f" : "");
        std::vector<std::string> texts;
        // The "execute" line appears only for versioned hooks; a version 0 hook logs nothing
        // unless it fails.
        if (c.runs && c.version) texts.push_back("execute hook action for version: " + std::to_string(c.version));
        if (c.runs) texts.push_back("failed to execute action: " + std::to_string(c.version));
        EXPECT_EQ(Texts(), texts);
    }
    EXPECT_EQ(Call([] { return ExecHookAction(nullptr, 0) & 0xff; }), 255);
    EXPECT_EQ(Texts(), std::vector<std::string>{"bad parameter"});
}

TEST_F(HookRunner, HardAndSoftHooks) {
    const UpgradeHook table[] = {
        {0, Ok, HOOK_TYPE_HARD},
        {0, Fail, HOOK_TYPE_SOFT},
        {100, Crash, HOOK_TYPE_HARD},
        {0, Ok, HOOK_TYPE_HARD},
        {0, nullptr, 0},
    };
    // Pre phase: the soft failure is ignored, the crash of a hard hook stops.
    EXPECT_EQ(Call([&] { return RunUpgradeHookTable(table, HOOK_PHASE_PRE, 50); }), 128 + SIGKILL);
    // The crash leaves no letter, and the missing second "o" shows that the fourth entry was not
    // reached.
    EXPECT_EQ(Ran(), "of");
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "failed to execute action: 0", "execute hook action for version: 100",
                           "failed to execute action: 100",
                           "upgrade flow is interruptted by hard type pre-hook, err=137"}));
    // Skipped by version, the hard hook does not stop the run.
    EXPECT_EQ(Call([&] { return RunUpgradeHookTable(table, HOOK_PHASE_PRE, 101); }), 0);
    EXPECT_EQ(Ran(), "ofo");
    // Post phase: every hook runs and the result is 0.
    EXPECT_EQ(Call([&] { return RunUpgradeHookTable(table, HOOK_PHASE_POST, 50); }), 0);
    // Same trace as for the skipped hook above, though here the crash did run; only the log tells
    // the two apart.
    EXPECT_EQ(Ran(), "ofo");
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "failed to execute action: 0", "post-hook of version 0 failed, err=255",
                           "execute hook action for version: 100", "failed to execute action: 100",
                           "post-hook of version 100 failed, err=137"}));
}

// The updater binary in the hook modes.
class HookMode : public ::testing::Test {
protected:
    HookMode() { a.MakeDirs("/initrd"); }
    appliance::RunResult Run(const char* phase) {
        a.ClearSyslog();
        return a.Run({appliance::UpdaterBinary(), "-k", phase});
    }
    // The runner's own lines; what the hooks log themselves is under "updater_hook_pre_lib" and is
    // not among these.
    std::vector<std::string> Texts() { return LogTexts(a.Syslog(), "updater_hook"); }
    Appliance a;
};

TEST_F(HookMode, InstalledBuildSelectsVersionedHooks) {
    const std::string vault = "execute hook action for version: 23722";
    const std::string vaultFailed = "failed to execute action: 23722";   // soft: no boot partition here
    const std::string kpti = "execute hook action for version: 25000";
    struct {
        const char* version;   // content of /etc.defaults/VERSION, or null
        // The exact log, in order. "25001x" selects nothing, so its digits still count: read as 0
        // it would select both hooks. A missing file or a 17-digit number logs a failure, and then
        // the same hooks run as for build 0.
        std::vector<std::string> texts;
    } cases[] = {
        {"buildnumber=\"23000\"\n", {vault, vaultFailed, kpti}},
        {"buildnumber=\"23722\"\n", {vault, vaultFailed, kpti}},
        {"buildnumber=\"24000\"\n", {kpti}},
        {"buildnumber=\"25000\"\n", {kpti}},
        {"buildnumber=\"25001\"\n", {}},
        {"buildnumber=\"25001x\"\n", {}},
        {nullptr, {"Failed to get buildnum from /etc.defaults/VERSION", vault, vaultFailed, kpti}},
        {"majorversion=\"6\"\n", {vault, vaultFailed, kpti}},   // no build number: 0
        {"buildnumber=\"12345678901234567\"\n",
         {"Failed to get buildnum from /etc.defaults/VERSION", vault, vaultFailed, kpti}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "(no VERSION)");
        // The appliance is shared by the cases, so the null case has to remove the file that the
        // previous one wrote.
        if (c.version)
            a.WriteFile("/etc.defaults/VERSION", c.version);
        else
            a.Remove("/etc.defaults/VERSION");
        auto r = Run("pre");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(Texts(), c.texts);
    }
    // Build 23000 would select both versioned pre hooks, so the empty log below shows that "post"
    // runs neither.
    a.WriteFile("/etc.defaults/VERSION", "buildnumber=\"23000\"\n");
    auto r = Run("post");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Texts(), std::vector<std::string>{});
}

TEST_F(HookMode, FailingClusterHookStopsTheUpgrade) {
    a.WriteFile("/etc.defaults/VERSION", "buildnumber=\"23000\"\n");
    testsupport::MakeRunningNode(a, true);
    testsupport::StartPartner(a);
    a.MakeDirs("/tmp/ha");
    a.MakeDirs("/var/lib/ha");
    // A later hook brings this file to /var/lib/ha, so its presence there shows whether the run
    // got past the legacy cluster hook.
    a.WriteFile("/tmp/ha/info_hd.remote", "disks\n");
    a.InstallScript("/usr/ardo/ardoha/sbin/ardoha",
                    "case \"$1\" in\n"
                    "--status) echo healthy ;;\n"
                    "--remote-name) echo nodeB ;;\n"
                    "--remote-drbdip) printf 10.254.0.2 ;;\n"
                    "esac\n");
    // This handler has no UPDT_PRE case, while the copy found on the partner has one, so it is the
    // hook that adds it.
    a.WriteFile("/usr/ardo/ardoha/sbin/handle_ais.sh", "case \"$1\" in\n\"STRUCT  \")\n\t;;\nesac\n", 0755);
    // Records its arguments, so an absent /tmp/messages means the partner was not told.
    a.InstallScript("/bin/crm_node", "echo \"$*\" >> /tmp/messages\n");
    const char* pw = "/usr/ardo/ardoha/etc/confsync/rsync.pw";

    // The partner refuses the password: rsync fails and the run stops at the
    // legacy cluster hook.
    a.WriteFile(pw, "wrong\n", 0600);
    auto r = Run("pre");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"failed to execute action: 0",
                                                 "upgrade flow is interruptted by hard type pre-hook, err=255"}));
    EXPECT_EQ(LogTexts(a.Syslog(), "updater_hook_pre_lib"),
              std::vector<std::string>{"Failed to sync the updated handle ais file to remote"});
    EXPECT_FALSE(a.Exists("/tmp/messages"));
    EXPECT_FALSE(a.Exists("/var/lib/ha/info_hd.remote"));   // later hooks did not run

    // With the right password the handler arrives, the partner is told, and
    // the later hooks run (the KPTI hook finds no passive server).
    a.WriteFile(pw, std::string(testsupport::kPartnerPassword) + "\n", 0600);
    // The empty host1 is the missing passive server. The KPTI hook is still selected, since 23000
    // is not above 25000, but then skips its work.
    a.WriteFile("/usr/ardo/etc/packages/DuoCluster/ha.conf", "host0=nodeA\nhost1=\n");
    a.WriteFile("/tmp/.ha.hostname.original", "nodeA\n");
    a.WriteFile("/tmp/ha/ha_node_status", "nodeA: ONLINE\n");
    r = Run("pre");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(a.ReadFile("/tmp/messages"), "--node=nodeB --mesg=UPDT_PRE\n");
    EXPECT_NE(a.ReadFile("/partner/root/tmp/ha/handle_ais.sh").find("\"UPDT_PRE\")\nlog \"[UPDT_PRE]\"\n"),
              std::string::npos);
    EXPECT_EQ(a.ReadFile("/var/lib/ha/info_hd.remote"), "disks\n");
    auto lines = LogTexts(a.Syslog(), "updater_hook_pre_lib");
    // Searched for rather than compared as a whole, because other pre hooks log under the same
    // name, such as the vault hook when it fails.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Cluster without passive server, skip synchronizing KPTI setting"),
              lines.end());
}

}  // namespace
