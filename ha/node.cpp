/*
 * Works out the state of a cluster node, and of the configured pair, from what the cluster manager
 * writes to its status file. HANodeState first makes sure the cluster runs, then turns the
 * selector into a host name, collects that name's status bits and reduces them to one state.
 * HAClusterPairState combines the states of both configured hosts, and HAHasPassiveServer reduces
 * that to yes, no or unknown. Nothing is cached here, so each call reads the current situation
 * again.
 */
#include "ha/node.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "corelib/file_stream.h"
#include "corelib/proc_ps.h"
#include "corelib/root_owned.h"
#include "ha/conf.h"
#include "ha/ha.h"
#include "ha/util.h"

namespace {
constexpr char kUnit[] = "node";

constexpr char kNodeStatusDir[] = "/tmp/ha";
constexpr char kNodeStatusFile[] = "/tmp/ha/ha_node_status";
constexpr char kCorosyncPid[] = "/var/run/corosync.pid";
constexpr char kPacemakerPid[] = "/var/run/pacemaker.pid";

struct StatusWord {
    const char* szWord;
    unsigned int bit;
};
// No word is part of another ("OFFLINE" does not contain "ONLINE"), so the substring search in
// StatusBits cannot set a bit by accident of spelling.
constexpr StatusWord kStatusWords[] = {
    {"UNCLEAN", HA_CRM_UNCLEAN}, {"ONLINE", HA_CRM_ONLINE}, {"OFFLINE", HA_CRM_OFFLINE},
    {"STANDBY", HA_CRM_STANDBY}, {"ONFAIL", HA_CRM_ONFAIL}, {"PENDING", HA_CRM_PENDING},
};

// Case-sensitive, and the words may stand anywhere in the text: "UNCLEAN OFFLINE" gives 0x02 |
// 0x08 = 0x0a.
unsigned int StatusBits(const char* szStatus) {
    unsigned int bits = 0;
    for (const StatusWord& w : kStatusWords)
        if (strstr(szStatus, w.szWord)) bits |= w.bit;
    return bits;
}

// The status bits of szName from the node status file (the last line for the
// name wins); 0 when the name has no line or the file cannot be opened. The
// file is believed only in root's own "/tmp/ha", as root's file that nobody
// else may write (never a link or a FIFO).
unsigned int ReadStatusBits(const char* szName) {
    UniqueFile fp;
    // A refused directory sets errno by hand, so that %m in the message below prints a reason and
    // not a leftover value.
    if (IsRootOnlyDir(kNodeStatusDir))
        fp = OpenRootOnlyFile(kNodeStatusFile);
    else
        errno = EACCES;
    if (!fp) {
        HA_LOG_ERR("Failed to open /tmp/ha/ha_node_status: %m");
        return 0;
    }
    unsigned int bits = 0;
    char* szLine = nullptr;
    size_t cbLine = 0;
    while (getline(&szLine, &cbLine, fp.get()) >= 0) {
        char* szColon = strchr(szLine, ':');
        if (!szColon) continue;
        // The whole text before the colon must equal the name, so a line for "node10" does not
        // answer for "node1".
        if (std::string_view(szLine, szColon - szLine) == szName) bits = StatusBits(szColon + 1);
    }
    free(szLine);
    return bits;
}

// The order of the tests is the precedence: ONFAIL beats OFFLINE, which beats ONLINE. So 0x0a
// (OFFLINE, UNCLEAN) is OFFLINE, 0x0c (OFFLINE, ONLINE) is OFFLINE_MORE, 0x06 (ONLINE, UNCLEAN) is
// ONLINE_MORE, and STANDBY alone is UNKNOWN.
int StateOfBits(unsigned int bits) {
    if (bits & HA_CRM_ONFAIL) return HA_NODE_STATE_ONFAIL;
    if (bits & HA_CRM_OFFLINE)
        return (bits & ~(HA_CRM_OFFLINE | HA_CRM_UNCLEAN)) ? HA_NODE_STATE_OFFLINE_MORE : HA_NODE_STATE_OFFLINE;
    if (bits & HA_CRM_ONLINE) return bits == HA_CRM_ONLINE ? HA_NODE_STATE_ONLINE : HA_NODE_STATE_ONLINE_MORE;
    return HA_NODE_STATE_UNKNOWN;
}
}  // namespace

int HAClusterStackAlive() {
    int corosync = ALIBCProcIsAliveByPidFile(kCorosyncPid) ? 1 : 0;
    int pacemaker = ALIBCProcIsAliveByPidFile(kPacemakerPid) ? 1 : 0;
    // One daemon without the other is logged, yet still counts as a stack that is down.
    if (corosync != pacemaker) HA_LOG_ERR("ERROR. corosync:%d. pcmk:%d.", corosync, pacemaker);
    return corosync && pacemaker ? 1 : 0;
}

int HANodeState(int selector) {
    if (selector < HA_NODE_LOCAL || selector > HA_NODE_HOST1) return HA_NODE_STATE_UNKNOWN;
    if (!HAIsRunning() || !HAClusterStackAlive())
        return selector == HA_NODE_LOCAL || selector == HA_NODE_HOST0 ? HA_NODE_STATE_DOWN_FIRST
                                                                      : HA_NODE_STATE_DOWN_SECOND;

    // A missing local name is not fatal, since the host0 and host1 selectors do not need it.
    char szLocal[kHAHostNameSize] = {};
    if (HAGetLocalHostName(szLocal) < 0) {
        HA_LOG_ERR("Failed to get host name");
        szLocal[0] = '\0';
    }
    char szHost0[kHAHostNameSize] = {};
    char szHost1[kHAHostNameSize] = {};
    if (HAConfGet(HA_CONF_HOST0, 0, szHost0, sizeof(szHost0)) < 0) szHost0[0] = '\0';
    if (HAConfGet(HA_CONF_HOST1, 0, szHost1, sizeof(szHost1)) < 0) szHost1[0] = '\0';

    const char* szName = nullptr;
    if (selector == HA_NODE_HOST0) {
        szName = szHost0;
    } else if (selector == HA_NODE_HOST1) {
        szName = szHost1;
    } else if (strcmp(szHost0, szLocal) == 0) {
        // The local name decides which host is "local": if it equals host1, the remote selector
        // picks host0.
        szName = selector == HA_NODE_LOCAL ? szHost0 : szHost1;
    } else if (strcmp(szHost1, szLocal) == 0) {
        szName = selector == HA_NODE_LOCAL ? szHost1 : szHost0;
    } else {
        HA_LOG_INFO("Failed to check node %d", selector);
        return HA_NODE_STATE_UNKNOWN;
    }
    // The cluster runs here, but the chosen host has no configured name. HAClusterPairState relies
    // on this value to recognise a pair without a partner.
    if (szName[0] == '\0') return HA_NODE_STATE_DOWN_SECOND;
    unsigned int bits = ReadStatusBits(szName);
    HA_LOG_INFO("node:%d. crmst:0x%x", selector, bits);
    return StateOfBits(bits);
}

int HAClusterPairState() {
    if (!HAIsRunning() || !HAClusterStackAlive()) return HA_PAIR_DOWN;
    int a = HANodeState(HA_NODE_HOST0);
    int b = HANodeState(HA_NODE_HOST1);
    // HANodeState repeats the running check, so this catches a cluster that went down after the
    // test above.
    if (a == HA_NODE_STATE_DOWN_FIRST || b == HA_NODE_STATE_DOWN_FIRST) return HA_PAIR_DOWN;
    if (a == HA_NODE_STATE_ONLINE && b == HA_NODE_STATE_ONLINE) return HA_PAIR_ONLINE;
    if (a == HA_NODE_STATE_ONFAIL || b == HA_NODE_STATE_ONFAIL) return HA_PAIR_ONFAIL;
    if ((b == HA_NODE_STATE_DOWN_SECOND && a == HA_NODE_STATE_ONLINE) ||
        (a == HA_NODE_STATE_DOWN_SECOND && b == HA_NODE_STATE_ONLINE))
        return HA_PAIR_NO_PASSIVE;
    return HA_PAIR_OTHER;
}

// HA_PAIR_OTHER also covers an online host with an offline partner, so 1 does not promise that the
// passive server is ready to take over.
int HAHasPassiveServer() {
    switch (HAClusterPairState()) {
    case HA_PAIR_ONLINE:
    case HA_PAIR_OTHER:
        return 1;
    case HA_PAIR_NO_PASSIVE:
        return 0;
    default:
        return -1;
    }
}
