// Cluster pre-update hooks: the partner node's message handler learns the
// messages of the new upgrade protocol before this node upgrades.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/proc_io.h"
#include "corelib/proc_popen.h"
#include "corelib/remove_tree.h"
#include "corelib/root_owned.h"
#include "corelib/tool_paths.h"
#include "ha/ha.h"
#include "updater/hooks/hooks.h"

namespace {
constexpr char kUnit[] = "updater_hook_pre_lib";

constexpr char kPackageInfo[] = "/var/packages/DuoCluster/INFO";
constexpr char kWorkDir[] = "/tmp/ha";
constexpr char kWorkCopy[] = "/tmp/ha/handle_ais.sh";
constexpr char kCrmNode[] = "/bin/crm_node";
constexpr char kRemoteDiskInfo[] = "/tmp/ha/info_hd.remote";
constexpr char kSavedDiskInfo[] = "/var/lib/ha/info_hd.remote";
constexpr int kLineSize = 1024;

struct Layout {
    const char* szTool;            // the cluster tool
    const char* szHandler;         // the installed message handler
    const char* szPasswordOption;  // rsync's option naming the password file
};

constexpr Layout kPackageLayout = {
    "/var/packages/DuoCluster/target/sbin/ardoha",
    "/var/packages/DuoCluster/target/sbin/handle_ais.sh",
    "--password-file=/var/packages/DuoCluster/etc/confsync/rsync.pw",
};
constexpr Layout kLegacyLayout = {
    "/usr/ardo/ardoha/sbin/ardoha",
    "/usr/ardo/ardoha/sbin/handle_ais.sh",
    "--password-file=/usr/ardo/ardoha/etc/confsync/rsync.pw",
};

// Stream editor scripts, one text line each when handed to the editor: the
// line breaks below become the two characters backslash and n. Each inserts a
// new branch of the handler's case statement before the line matching its
// address, so that it takes precedence over an older branch of that label.
//
// A: the partner's patch-check request "P_CHKREQ".
// B: the upgrade-start message "START   ".
// C (legacy layout): the message "UPDT_PRE", before the "STRUCT  " branch.
constexpr char kScriptA[] = R"SED(/"P_CHKREQ")/ i "P_CHKREQ")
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
;;)SED";

constexpr char kScriptB[] = R"SED(/"START   ")/ i "START   ")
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
;;)SED";

constexpr char kScriptC[] = R"SED(/"STRUCT  ")/ i "UPDT_PRE")
log "[UPDT_PRE]"
{
while [ 1 ]; do
if ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\\<$($HA_PREFIX/sbin/ardoha --local-name)\\>")" ]; then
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
if [ "" != "$(/bin/crm status|grep Online|grep "\\<$($HA_PREFIX/sbin/ardoha --local-name)\\>")" ]; then
break
fi
count=0
else
count=$(( count + 1 ))
sleep 1
fi
done
}&
;;)SED";

// The script as the single argument the stream editor expects.
std::string SedArgument(const char* szScript) {
    std::string arg;
    for (const char* p = szScript; *p; ++p) {
        if (*p == '\n')
            arg += "\\n";
        else
            arg += *p;
    }
    return arg;
}

// The first whitespace-delimited word of "szTool szArg", at most cbWord - 1
// characters (the rest of the word is left unread), or false.
bool ReadFirstWord(const char* szTool, const char* szArg, char* szWord, size_t cbWord) {
    PopenStream out(ALIBCPopen(szTool, "r", szArg, nullptr));
    if (!out.get() || cbWord < 2) return false;
    int c;
    while ((c = getc(out.get())) != EOF && isspace(c)) {
    }
    size_t n = 0;
    while (c != EOF && !isspace(c)) {
        szWord[n++] = static_cast<char>(c);
        if (n == cbWord - 1) break;
        c = getc(out.get());
    }
    szWord[n] = '\0';
    return n > 0;
}

// The partner of this node, as the cluster tool tells it.
struct Partner {
    char szName[kLineSize] = {};      // node name
    char szAddress[kLineSize] = {};   // address on the replication link
};

enum class Prepared { kGoOn, kSkip, kFailed };

// Steps shared by both cluster hooks: cluster state, layout, health, the
// partner, and a fresh working copy of the installed handler.
Prepared PrepareHandler(const Layout& layout, bool blPackageLayout, Partner* pPartner) {
    if (HAIsRunning() != 1 || HAIsActive() != 1) return Prepared::kSkip;
    if ((access(kPackageInfo, F_OK) == 0) != blPackageLayout) return Prepared::kSkip;

    char szStatus[64] = {};
    if (!ReadFirstWord(layout.szTool, "--status", szStatus, sizeof szStatus)) {
        LOG_E("Failed to get HA status");
        return Prepared::kFailed;
    }
    if (strcmp(szStatus, "healthy") != 0) {
        LOG_E("HA is not healthy(%s), skip run pre hook", szStatus);
        return Prepared::kSkip;
    }
    if (!ReadFirstWord(layout.szTool, "--remote-name", pPartner->szName, sizeof pPartner->szName) || !pPartner->szName[0]) {
        LOG_E("Failed to get remote host name");
        return Prepared::kFailed;
    }
    {
        PopenStream out(ALIBCPopen(layout.szTool, "r", "--remote-drbdip", nullptr));
        // The line is used as it is: the tool prints the bare address.
        if (!out.get() || !ALIBCProcFgets(pPartner->szAddress, sizeof(pPartner->szAddress), out.get()) ||
            !pPartner->szAddress[0]) {
            LOG_E("Failed to get remote drbd ip");
            return Prepared::kFailed;
        }
    }
    // Files are made and read in the working directory only when no other
    // user can plant links or FIFOs there; the copy is always a new file.
    if (!IsRootOnlyDir(kWorkDir)) {
        LOG_E("%s is not a directory of root's closed to others", kWorkDir);
        return Prepared::kFailed;
    }
    if (ALIBCRemoveTree(kWorkCopy) != 0 || ALIBCExec(kToolCp, "-f", layout.szHandler, kWorkCopy, nullptr) < 0) {
        LOG_E("Failed to recover file: %s", kWorkCopy);
        return Prepared::kFailed;
    }
    return Prepared::kGoOn;
}

bool PatchWorkCopy(const char* szScript) {
    std::string arg = SedArgument(szScript);
    if (ALIBCExec(kToolSed, "-i", arg.c_str(), kWorkCopy, nullptr) < 0) {
        LOG_E("Failed to sed file: %s", kWorkCopy);
        return false;
    }
    return true;
}

// Sends the working copy to the partner's rsync daemon (module "ardoha_root",
// port 874), where it lands at the same path under the module's root. The
// password comes from the layout's password file. 0 when rsync exits with 0;
// -1 when the destination does not fit.
int SendHandler(const Layout& layout, const Partner& partner) {
    char szDest[kLineSize];
    int n = snprintf(szDest, sizeof(szDest), "root@%s::ardoha_root", partner.szAddress);
    // A cut destination would name another host or module.
    if (n < 0 || n >= static_cast<int>(sizeof(szDest))) return -1;
    return ALIBCExecl(kToolRsync, ALIBC_PROC_STANDARD, "--port=874", "-ltsRcp", layout.szPasswordOption, kWorkCopy,
                      szDest, nullptr);
}
}  // namespace

int32_t HAPreHookPackage() {
    Partner partner;
    switch (PrepareHandler(kPackageLayout, true, &partner)) {
    case Prepared::kSkip:
        return 0;
    case Prepared::kFailed:
        return -1;
    case Prepared::kGoOn:
        break;
    }
    if (ALIBCExec(kPackageLayout.szTool, "--send-webapi-to-remote", "ARDO.Core.Upgrade", "status", "1") < 0)
        LOG_E("Failed to send remote webapi, continue");
    if (!PatchWorkCopy(kScriptA) || !PatchWorkCopy(kScriptB)) return -1;
    if (SendHandler(kPackageLayout, partner) != 0) {
        LOG_E("Failed to sync the updated handle ais file to remote");
        return -1;
    }
    return 0;
}

int32_t HAPreHookLegacy() {
    Partner partner;
    switch (PrepareHandler(kLegacyLayout, false, &partner)) {
    case Prepared::kSkip:
        return 0;
    case Prepared::kFailed:
        return -1;
    case Prepared::kGoOn:
        break;
    }
    if (!PatchWorkCopy(kScriptC)) return -1;
    if (SendHandler(kLegacyLayout, partner) != 0) {
        LOG_E("Failed to sync the updated handle ais file to remote");
        return -1;
    }
    std::string node = std::string("--node=") + partner.szName;
    std::string mesg = std::string("--mesg=") + "UPDT_PRE";
    if (ALIBCExec(kCrmNode, node.c_str(), mesg.c_str(), nullptr, nullptr) < 0) {
        LOG_E("Failed to send ais to remote");
        return -1;
    }
    return 0;
}

int32_t HARestoreRemoteDiskInfo() {
    if (HAIsRunning() == 1 &&
        (!IsRootOnlyDir(kWorkDir) || ALIBCExec(kToolCp, kRemoteDiskInfo, kSavedDiskInfo, nullptr, nullptr) != 0))
        LOG_E("Failed to copy /tmp/ha/info_hd.remote");
    return 0;
}
