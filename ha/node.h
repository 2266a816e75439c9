// States of the cluster's nodes as the cluster manager reports them.
//
// The cluster software keeps "/tmp/ha/ha_node_status" up to date: one line
// per node, "<name>:<status text>". The words UNCLEAN, ONLINE, OFFLINE,
// STANDBY, ONFAIL and PENDING in the status text each set one status bit;
// lines without a colon are ignored, a later line for a name replaces an
// earlier one, and a node without a line has no bits.
#pragma once

// Status bits of a node.
enum : unsigned int {
    HA_CRM_UNCLEAN = 0x02,
    HA_CRM_ONLINE = 0x04,
    HA_CRM_OFFLINE = 0x08,
    HA_CRM_STANDBY = 0x10,
    HA_CRM_ONFAIL = 0x20,
    HA_CRM_PENDING = 0x40,
};

// Node selectors of HANodeState.
enum {
    HA_NODE_LOCAL = 1,    // this node
    HA_NODE_REMOTE = 2,   // its partner
    HA_NODE_HOST0 = 3,    // the first configured host
    HA_NODE_HOST1 = 4,    // the second configured host
};

// Node states.
enum {
    HA_NODE_STATE_UNKNOWN = 0,        // none of ONFAIL, OFFLINE, ONLINE
    HA_NODE_STATE_DOWN_FIRST = 1,     // cluster down; the local node or host0 asked
    HA_NODE_STATE_DOWN_SECOND = 2,    // cluster down; the partner or host1 asked; or no name
    HA_NODE_STATE_ONLINE = 3,         // ONLINE alone
    HA_NODE_STATE_ONLINE_MORE = 4,    // ONLINE with other bits
    HA_NODE_STATE_OFFLINE_MORE = 5,   // OFFLINE with bits other than UNCLEAN
    HA_NODE_STATE_OFFLINE = 6,        // OFFLINE, perhaps UNCLEAN, nothing else
    HA_NODE_STATE_ONFAIL = 7,         // ONFAIL
};

// Pair states.
enum {
    HA_PAIR_ONLINE = 1,       // both configured hosts plainly online
    HA_PAIR_OTHER = 2,        // any other combination
    HA_PAIR_ONFAIL = 3,       // a host failed
    HA_PAIR_DOWN = 4,         // cluster not running or its stack down
    HA_PAIR_NO_PASSIVE = 5,   // one host online, the other without a name
};

// The state of the node chosen by selector (HA_NODE_*); 0 for selector 0.
[[nodiscard]] int HANodeState(int selector);

// The pair state of the two configured hosts (HA_PAIR_*).
[[nodiscard]] int HAClusterPairState();

// 1 when the cluster has a passive server (pair states 1 and 2), 0 when it
// has none (5), -1 when that cannot be told (3 and 4).
[[nodiscard]] int HAHasPassiveServer();

// 1 when both the cluster engine (pid file "/var/run/corosync.pid") and the
// resource manager ("/var/run/pacemaker.pid") run, else 0.
[[nodiscard]] int HAClusterStackAlive();
