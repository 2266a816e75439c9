// Cluster pre-update hooks against a simulated partner node: a second network
// namespace with a real rsync daemon, and stand-ins of the cluster tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/cluster.h"
#include "support/syslog_text.h"
#include "updater/hooks/hooks.h"

namespace {

using appliance::Appliance;
using testsupport::LogTexts;

// The same tool is installed in two layouts, and each hook must call the one of its own layout.
// The scripts in these places record their own path, so the call log tells which layout was used.
constexpr char kLegacyTool[] = "/usr/ardo/ardoha/sbin/ardoha";
constexpr char kPackageTool[] = "/var/packages/DuoCluster/target/sbin/ardoha";
constexpr char kLegacyHandler[] = "/usr/ardo/ardoha/sbin/handle_ais.sh";
constexpr char kPackageHandler[] = "/var/packages/DuoCluster/target/sbin/handle_ais.sh";
// The partner's side of the transfer: "/tmp/ha/handle_ais.sh" below the partner's own root. The
// hook's working copy has the same name in the node's "/tmp/ha", so only this path proves that the
// file was sent.
constexpr char kArrived[] = "/partner/root/tmp/ha/handle_ais.sh";
// The scripts append one line per call here. The file exists only after a first call, and the
// tests remove it to start a fresh record.
constexpr char kCalls[] = "/tmp/test/calls";

// The installed handler: one branch per message label.
const char kHandler[] =
    "#!/bin/sh\n"
    "case \"$MSG\" in\n"
    "\"P_CHKREQ\")\n"
    "\told_check\n"
    "\t;;\n"
    "\"START   \")\n"
    "\told_start\n"
    "\t;;\n"
    "\"STRUCT  \")\n"
    "\told_struct\n"
    "\t;;\n"
    "esac\n";

// The branches the hooks insert, as they must read in the handler.
const char kBranchA[] = R"SH("P_CHKREQ")
log "[check patch_new]"
{
err_msg="ardoupgrade --check-pat fail"
pid=$(cut -b 9-16 "$1" | tr -d " ")
patch_path=$(cut -b 17-512 "$1")
resp_file=/tmp/ha/.ha.patch.check.$$
echo "P_CHKRES" > $resp_file
echo "$pid" >> $resp_file
ret=0
patch_size=$(/bin/stat --printf="%s" "$patch_path")
if [ "6.2.2" = "$(/usr/ardo/bin/ardogetkeyvalue /etc.defaults/VERSION productversion)" ]; then
/bin/echo $patch_size > /tmp/server.pat.size
else
/bin/echo $((patch_size/2)) > /tmp/server.pat.size
fi 
check_patch() {
response=$(ardowebapi --exec api=ARDO.Core.Upgrade method=status 2>/dev/null | jq -c '.' -)
allow_upgrade=$(echo $response | jq -c '.data.allow_upgrade')
if [ "true" != "$allow_upgrade" ]; then
ardoha_log error "$response"
if echo "$response" | grep "no enough volume space"; then
/bin/df -h | ardoha_log notice
return 2
else
return 1
fi
else
response=$(/usr/ardo/sbin/ardoupgrade --check-pat "$patch_path")
if [ "0" != "$?" ]; then
ardoha_log notice "check patch failed"
ardoha_log notice "$response"
return 3
fi
fi
return 0
}
check_patch
ret=$?
if [ "$ret" != "0" ]; then
ardoha_log notice "move patch and try again"
/bin/mv -f $patch_path /run/$patch_path
patch_path=/run/$patch_path
check_patch
ret=$?
fi
rm -f /tmp/server.pat.size
if [ "$ret" != "0" ]; then
ardoha_log notice "check-pat failed: $err_msg"
/bin/df -h | ardoha_log notice
rm -f "$patch_path"
fi
echo -n "$ret" >> $resp_file
crm_node --node="$REMOTE_HOST" --mesg="-fIlE-:$resp_file"
rm -f "$resp_file"
rm -f "$1"
}&
;;
)SH";

// Compared byte for byte, so the blank after "--upg-start-passive" counts. An editor that strips
// trailing blanks would break the test.
const char kBranchB[] = R"SH("START   ")
log "[upg start for passive_naos]"
{
/sbin/initctl stop pkg-ardoha-upgrade-passive-prestart
pkg_version=$(ardogetkeyvalue /var/packages/DuoCluster/INFO version | cut -d - -f 2)
if [ $pkg_version -gt "556" ]; then
$HA_BIN --upg-start-passive 
else
ardoha_log notice "upgrade passive by modified ais"
rm -f /var/lib/ha/ha.upg
/usr/ardo/bin/ardosetkeyvalue /var/lib/ha/ha.upg role passive
if [ "true" = "$(/usr/ardo/bin/ardogetkeyvalue /tmp/.ha.conf is_hybrid)" ]; then
patch_path=/upd@te_passv.pat
else
patch_path=/user@example.com
fi
if [ "6.2" = "$(/usr/ardo/bin/ardogetkeyvalue /etc.defaults/VERSION productversion)" ]; then
rm -f /var/lib/ha/upg.passive.constraint
fi
if [ -f $patch_path ]; then
$HA_BIN --upg-start-passive 
else
patch_path="/run/"$patch_path
/usr/ardo/sbin/ardoupgrade --patch $patch_path
if [ 0 != $? ]; then
ardoha_log error "fail to ardoupgrade --patch $patch_path"
$HA_BIN --unbind-local
fi
fi
fi
}&
;;
)SH";

// The first loop waits for a patch file and for this node to be in standby. The second counts ten
// passes of a second each, then looks whether the node is online; if not, it counts ten more. It
// removes "ha_remote_busy" in each pass, so the mark does not last while the loop runs.
const char kBranchC[] = R"SH("UPDT_PRE")
log "[UPDT_PRE]"
{
while [ 1 ]; do
if ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\<$($HA_PREFIX/sbin/ardoha --local-name)\>")" ]; then
break
fi
sleep 1
done
count=0
while [ 1 ]; do
if [ -f /tmp/ha/ha_remote_busy ]; then
/bin/rm /tmp/ha/ha_remote_busy
fi
if [ $count -ge 10 ]; then
if [ "" != "$(/bin/crm status|grep Online|grep "\<$($HA_PREFIX/sbin/ardoha --local-name)\>")" ]; then
break
fi
count=0
else
count=$(( count + 1 ))
sleep 1
fi
done
}&
;;
)SH";

// kHandler with text inserted before the line that starts with label.
std::string InsertBefore(std::string handler, const std::string& label, const std::string& text) {
    // The newlines on both sides make the label match a whole line only. The hit is the newline
    // before it, so at + 1 is where the label's line starts: in "x\nL\n" the hit is 1 and the text
    // goes in at 2.
    size_t at = handler.find("\n" + label + "\n");
    // Without this check npos + 1 would wrap to 0 and the text would silently go to the front of
    // the handler.
    if (at == std::string::npos) throw std::runtime_error("no label " + label);
    return handler.insert(at + 1, text);
}

// Each test starts from a healthy active node in the legacy layout with a partner that accepts
// transfers, and then changes the one thing it is about. The scripts' answers are files under
// "/tmp/test", so a test can alter an answer without installing a script again.
class ClusterHooks : public ::testing::Test {
protected:
    // Tools, handlers and passwords are put in place for both layouts. What a hook does then
    // depends on the package's INFO file and not on which programs happen to be present.
    ClusterHooks() {
        testsupport::MakeRunningNode(a, true);
        testsupport::StartPartner(a);
        a.MakeDirs("/tmp/ha");
        a.MakeDirs("/tmp/test");
        // The script logs its path and arguments before it answers, so a call counts even if its
        // answer is empty. It exits with 0 for any option, so a hook can notice a bad answer only
        // by the text.
        for (const char* tool : {kLegacyTool, kPackageTool})
            a.InstallScript(tool,
                            "echo \"$0 $*\" >> /tmp/test/calls\n"
                            "case \"$1\" in\n"
                            "--status) cat /tmp/test/status ;;\n"
                            "--remote-name) cat /tmp/test/remote-name ;;\n"
                            "--remote-drbdip) cat /tmp/test/remote-drbdip ;;\n"
                            "esac\n"
                            "exit 0\n");
        // Only records the message. Nothing is delivered to the partner, so the inserted branches
        // are compared as text and never run.
        a.InstallScript("/bin/crm_node", "echo \"$0 $*\" >> /tmp/test/calls\n");
        a.WriteFile(kLegacyHandler, kHandler, 0755);
        a.WriteFile(kPackageHandler, kHandler, 0755);
        // Both files hold the password the partner's daemon expects. The test of a refused
        // transfer overwrites the legacy one.
        for (const char* pw : {"/usr/ardo/ardoha/etc/confsync/rsync.pw",
                               "/var/packages/DuoCluster/etc/confsync/rsync.pw"})
            a.WriteFile(pw, std::string(testsupport::kPartnerPassword) + "\n", 0600);
        // The good answers: a status whose first word is "healthy", a name and an address. Each is
        // needed before a hook sends anything.
        a.WriteFile("/tmp/test/status", "healthy\n");
        a.WriteFile("/tmp/test/remote-name", "nodeB\n");
        a.WriteFile("/tmp/test/remote-drbdip", testsupport::kPartnerAddress);   // bare address
    }
    // The presence of this file switches the layout: with it the legacy hook does nothing, without
    // it the package hook does nothing.
    void UsePackageLayout() { a.WriteFile("/var/packages/DuoCluster/INFO", "package=\"DuoCluster\"\n"); }
    // Runs one hook inside the appliance and returns its exit status. A process status has eight
    // bits, so a hook's -1 is seen as 255, the value the failure cases expect.
    int Run(int32_t (*hook)()) {
        // Cleared before the run, so that Texts() afterwards holds the messages of this run alone.
        a.ClearSyslog();
        return a.RunFn([hook] { return hook() & 0xff; }).status;
    }
    std::vector<std::string> Texts() { return LogTexts(a.Syslog(), "updater_hook_pre_lib"); }
    // No file means that no tool was called, which reads as an empty text instead of an error.
    std::string Calls() { return a.Exists(kCalls) ? a.ReadFile(kCalls) : ""; }
    Appliance a;
};

// The legacy hook adds a branch for a label the handler does not have yet, placed before "STRUCT
// ". The partner must hold the new handler by the time it gets the UPDT_PRE message, which only
// that branch answers.
TEST_F(ClusterHooks, LegacyLayoutSendsPatchedHandlerAndNotifiesPartner) {
    const std::string expected = InsertBefore(kHandler, "\"STRUCT  \")", kBranchC);
    // The second pass finds the working copy and the partner's copy of the first one still in
    // place. Both must come out with a single branch again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The log is appended to, so without this the second pass would compare the calls of both
        // runs.
        a.Remove(kCalls);
        EXPECT_EQ(Run(HAPreHookLegacy), 0);
        EXPECT_EQ(Texts(), std::vector<std::string>{});
        // Inserted once, also after a second run.
        EXPECT_EQ(a.ReadFile(kArrived), expected);
        EXPECT_EQ(a.ReadFile("/tmp/ha/handle_ais.sh"), expected);
        // The exact log fixes the order: status first, then the partner's name and address, and
        // the message last. An additional or repeated call fails the test too.
        EXPECT_EQ(Calls(), std::string(kLegacyTool) + " --status\n" + kLegacyTool + " --remote-name\n" +
                               kLegacyTool + " --remote-drbdip\n/bin/crm_node --node=nodeB --mesg=UPDT_PRE\n");
    }
    // The branch goes into the working copy only; the handler installed on this node must stay as
    // it was.
    EXPECT_EQ(a.ReadFile(kLegacyHandler), kHandler);

    // The package hook leaves this layout alone.
    a.Remove(kCalls);
    // Left by the runs above. It has to go, or the check below could not tell whether the package
    // hook sent anything.
    a.Remove(kArrived);
    EXPECT_EQ(Run(HAPreHookPackage), 0);
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(a.Exists(kArrived));
}

// Unlike the legacy hook, the package hook replaces branches that exist. A shell "case" takes the
// first pattern that matches, so a new branch with the same label placed ahead of the old one
// wins, and old_check and old_start are no longer reached.
TEST_F(ClusterHooks, PackageLayoutAsksPartnerStatusAndSendsBothBranches) {
    UsePackageLayout();
    // The insertions can be nested because branch A holds no line with the "START   " label, so
    // the second search still finds the handler's own.
    const std::string expected =
        InsertBefore(InsertBefore(kHandler, "\"P_CHKREQ\")", kBranchA), "\"START   \")", kBranchB);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        a.Remove(kCalls);
        EXPECT_EQ(Run(HAPreHookPackage), 0);
        EXPECT_EQ(Texts(), std::vector<std::string>{});
        EXPECT_EQ(a.ReadFile(kArrived), expected);
        // The package hook sends no cluster message. Its last call is a status request to the
        // partner through the cluster tool, so "crm_node" must not appear.
        EXPECT_EQ(Calls(), std::string(kPackageTool) + " --status\n" + kPackageTool + " --remote-name\n" +
                               kPackageTool + " --remote-drbdip\n" + kPackageTool +
                               " --send-webapi-to-remote ARDO.Core.Upgrade status 1\n");
    }
    EXPECT_EQ(a.ReadFile(kPackageHandler), kHandler);

    // The reverse check: with the INFO file in place the legacy hook returns 0 before it asks even
    // for the status.
    a.Remove(kCalls);
    a.Remove(kArrived);
    EXPECT_EQ(Run(HAPreHookLegacy), 0);
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(a.Exists(kArrived));
}

// Each wrong answer ends the hook before the transfer. An unhealthy cluster is a reason to skip,
// with result 0, while an answer that cannot be had is a failure with 255. "degraded now" is
// logged as "degraded", the first word only, and a name made of blanks counts as none.
TEST_F(ClusterHooks, ClusterToolAnswersDecide) {
    struct {
        const char* name;
        const char* file;      // answer file of the stand-in changed, or null
        const char* answer;
        // The tool is not put back after such a case, so a case that sets this must stay the last
        // one.
        bool removeTool;
        int result;
        std::vector<std::string> texts;
    } cases[] = {
        {"degraded", "/tmp/test/status", "degraded now\n", false, 0,
         {"HA is not healthy(degraded), skip run pre hook"}},
        {"no status", "/tmp/test/status", "", false, 255, {"Failed to get HA status"}},
        {"no partner name", "/tmp/test/remote-name", "  \n", false, 255, {"Failed to get remote host name"}},
        {"no partner address", "/tmp/test/remote-drbdip", "", false, 255, {"Failed to get remote drbd ip"}},
        {"tool missing", nullptr, "", true, 255, {"Failed to get HA status"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The good answer is kept and written back at the end of the pass, so that each case has
        // only its own answer wrong.
        std::string saved = c.file ? a.ReadFile(c.file) : "";
        if (c.file) a.WriteFile(c.file, c.answer);
        if (c.removeTool) a.Remove(kLegacyTool);
        a.Remove(kCalls);
        EXPECT_EQ(Run(HAPreHookLegacy), c.result);
        EXPECT_EQ(Texts(), c.texts);
        EXPECT_FALSE(a.Exists(kArrived));
        // Neither a file nor a message may reach the partner in any of these cases, the skipped
        // one included.
        EXPECT_EQ(Calls().find("crm_node"), std::string::npos);
        if (c.file) a.WriteFile(c.file, saved);
    }
}

// Another user's "/tmp/ha", one open to others, or a link there is refused
// before anything is copied; a FIFO left at the working copy's name neither
// hangs the hook nor is written through.
TEST_F(ClusterHooks, WorkingDirectoryOthersCouldChangeIsRefused) {
    // The target of the planted link. If the hook wrote its working copy through the link, this
    // content would change.
    a.WriteFile("/etc/sentinel", "keep");
    // Runs a command as user 1000 without further groups, so that what it creates really belongs
    // to that user and not to root.
    auto asUser = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"});
        return a.Run(argv).status;
    };
    // Does the work of Run() itself because the alarm has to be set in the process that calls the
    // hook.
    auto run = [&] {
        a.ClearSyslog();
        return a.RunFn([] {
            alarm(60);  // a hang ends with SIGALRM
            return HAPreHookLegacy() & 0xff;
        }).status;
    };
    // The same message for the four refused cases: wrong owner, open mode and link are not told
    // apart.
    const std::vector<std::string> refused = {"/tmp/ha is not a directory of root's closed to others"};
    struct Case {
        const char* what;
        // Called once "/tmp/ha" is gone. An ASSERT that fails inside leaves only this function;
        // the case still runs on, but the test is marked as failed.
        std::function<void()> plant;
        int result;
        std::vector<std::string> texts;
    } cases[] = {
        {"another user's directory with a link",
         [&] {
             ASSERT_EQ(asUser({"/bin/mkdir", "/tmp/ha"}), 0);
             ASSERT_EQ(asUser({"/bin/ln", "-s", "/etc/sentinel", "/tmp/ha/handle_ais.sh"}), 0);
         },
         255, refused},
        {"another user's directory with a FIFO",
         [&] {
             ASSERT_EQ(asUser({"/bin/mkdir", "/tmp/ha"}), 0);
             ASSERT_EQ(asUser({"/usr/bin/mkfifo", "/tmp/ha/handle_ais.sh"}), 0);
         },
         255, refused},
        {"root's directory open to others",
         [&] {
             a.MakeDirs("/tmp/ha");
             // Mode 1777 is that of "/tmp" itself. The sticky bit stops users from removing each
             // other's files but not from adding some, so root as owner is not enough.
             ASSERT_EQ(a.Run({"/bin/chmod", "1777", "/tmp/ha"}).status, 0);
         },
         255, refused},
        {"a link to another user's directory",
         [&] {
             // The directory behind the link belongs to the other user as well, so neither the
             // link nor its target is acceptable.
             ASSERT_EQ(asUser({"/bin/mkdir", "/tmp/plant"}), 0);
             ASSERT_EQ(asUser({"/bin/ln", "-s", "/tmp/plant", "/tmp/ha"}), 0);
         },
         255, refused},
        {"root's directory with a FIFO left in it",
         [&] {
             a.MakeDirs("/tmp/ha");
             // Here the directory passes the check and the hook has to succeed. Opening a FIFO for
             // writing normally blocks until a reader comes, so the old entry must not simply be
             // opened.
             ASSERT_EQ(a.Run({"/usr/bin/mkfifo", "/tmp/ha/handle_ais.sh"}).status, 0);
         },
         0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The constructor made this directory, and earlier cases leave theirs. With it still there
        // the "mkdir" and "ln" of the next case would fail or act inside it.
        a.Remove("/tmp/ha");
        a.Remove("/tmp/plant");
        a.Remove(kArrived);
        c.plant();
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(Texts(), c.texts);
        EXPECT_EQ(a.ReadFile("/etc/sentinel"), "keep");
        // The handler arrives exactly in the case that returns 0; a refusal must come before the
        // transfer.
        EXPECT_EQ(a.Exists(kArrived), c.result == 0);
    }
}

// The partner must not be told to act on a handler it never received, so a failed transfer has to
// end the hook before the message.
TEST_F(ClusterHooks, RefusedTransferStopsBeforeTheMessage) {
    // Only the password differs from the working setup, so name, address and status are all still
    // found and the failure is that of the transfer.
    a.WriteFile("/usr/ardo/ardoha/etc/confsync/rsync.pw", "wrong\n", 0600);
    EXPECT_EQ(Run(HAPreHookLegacy), 255);
    EXPECT_EQ(Texts(), std::vector<std::string>{"Failed to sync the updated handle ais file to remote"});
    EXPECT_FALSE(a.Exists(kArrived));
    EXPECT_EQ(Calls().find("crm_node"), std::string::npos);
}

// Both pre-update hooks must succeed silently on these nodes, without calling any tool. Restoring
// the disk information is different: it also works on the passive node and needs only a running
// cluster.
TEST_F(ClusterHooks, NothingToDoOffTheActiveNode) {
    // A passive node, then a single-node system.
    testsupport::MakeRunningNode(a, false);
    a.MakeDirs("/var/lib/ha");
    for (int single = 0; single < 2; ++single) {
        SCOPED_TRACE(single ? "single node" : "passive node");
        // Removing both marks turns the passive node of the first pass into a system without a
        // cluster.
        if (single) {
            a.Remove("/tmp/.ha.running");
            a.Remove("/tmp/ha_role_active");
        }
        a.WriteFile("/tmp/ha/info_hd.remote", "disks\n");
        EXPECT_EQ(Run(HAPreHookLegacy), 0);
        // Each hook is run in its own layout, so the layout cannot be the reason it does nothing.
        // The INFO file is removed below for the legacy hook of the next pass.
        UsePackageLayout();
        EXPECT_EQ(Run(HAPreHookPackage), 0);
        a.Remove("/var/packages/DuoCluster/INFO");
        EXPECT_EQ(Run(HARestoreRemoteDiskInfo), 0);
        EXPECT_EQ(Calls(), "");
        EXPECT_FALSE(a.Exists(kArrived));
        // The passive node of a running cluster restores the disk information.
        EXPECT_EQ(a.Exists("/var/lib/ha/info_hd.remote"), !single);
        // A copy left by the first pass would make the single-node check fail.
        a.Remove("/var/lib/ha/info_hd.remote");
    }
}

// Here the node is the active one, where the copy is restored too. A missing source is logged but
// is no failure: the hook still returns 0.
TEST_F(ClusterHooks, RestoreOfRemoteDiskInfo) {
    a.MakeDirs("/var/lib/ha");
    a.WriteFile("/tmp/ha/info_hd.remote", "disk1 ok\n");
    EXPECT_EQ(Run(HARestoreRemoteDiskInfo), 0);
    EXPECT_EQ(a.ReadFile("/var/lib/ha/info_hd.remote"), "disk1 ok\n");
    EXPECT_EQ(Texts(), std::vector<std::string>{});
    a.Remove("/tmp/ha/info_hd.remote");
    EXPECT_EQ(Run(HARestoreRemoteDiskInfo), 0);
    EXPECT_EQ(Texts(), std::vector<std::string>{"Failed to copy /tmp/ha/info_hd.remote"});
}

}  // namespace
