// Node and pair states of the cluster, from the node status file, the
// cluster configuration and this node's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ha/node.h"
#include "support/appliance.h"
#include "support/cluster.h"
#include "support/planted.h"

namespace {

using appliance::Appliance;
using testsupport::Eval;
using testsupport::HALogTexts;

constexpr char kConf[] = "/usr/ardo/etc/packages/DuoCluster/ha.conf";
constexpr char kStatus[] = "/tmp/ha/ha_node_status";

// googletest builds a new fixture for each test, so files changed in one step stay changed for the
// rest of that test but never reach the next one.
class NodeState : public ::testing::Test {
protected:
    NodeState() {
        testsupport::MakeRunningNode(a, true);
        a.WriteFile(kConf, "host0=nodeA\nhost1=nodeB\n");
        // Makes this node the second configured host. LOCAL then means HOST1 and REMOTE means
        // HOST0, so a mix-up between role and position shows in the results.
        a.WriteFile("/tmp/.ha.hostname.original", "nodeB\n");
    }
    int State(int selector) {
        return Eval(a, [selector] { return HANodeState(selector); });
    }
    int Pair() {
        return Eval(a, [] { return HAClusterPairState(); });
    }
    int Passive() {
        return Eval(a, [] { return HAHasPassiveServer(); });
    }
    Appliance a;
};

// ONFAIL outranks ONLINE and OFFLINE and gives 7 with either. STANDBY turns 3 into 4 and 6 into 5,
// while UNCLEAN turns 3 into 4 but leaves 6 alone. Without ONLINE, OFFLINE or ONFAIL, as in
// "PENDING STANDBY", the state stays 0.
TEST_F(NodeState, StatusWordsGiveStateCodes) {
    struct {
        const char* status;
        int state;
    } cases[] = {
        {"nodeA: ONLINE\n", 3},
        {"nodeA:ONLINE STANDBY\n", 4},
        {"nodeA: ONLINE UNCLEAN\n", 4},
        {"nodeA: OFFLINE\n", 6},
        {"nodeA: OFFLINE UNCLEAN\n", 6},
        {"nodeA: OFFLINE STANDBY\n", 5},
        {"nodeA: OFFLINE ONFAIL\n", 7},
        {"nodeA: ONLINE ONFAIL\n", 7},
        {"nodeA: PENDING STANDBY\n", 0},
        {"nodeA: OFFLINE\nnodeA: ONLINE\n", 3},   // the later line replaces
        {"nodeA ONLINE\n", 0},                     // no colon
        {"nodeAB: ONLINE\nnode: ONLINE\n", 0},    // other names
        {"nodeB: ONLINE\n", 0},                    // no line for nodeA
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        a.WriteFile(kStatus, c.status);
        a.ClearSyslog();
        EXPECT_EQ(State(HA_NODE_HOST0), c.state);
    }
    // The status bits are logged.
    a.WriteFile(kStatus, "nodeA: ONLINE STANDBY PENDING\n");
    // The log is compared as a whole list, so lines left by the table's calls would fail the
    // match.
    a.ClearSyslog();
    EXPECT_EQ(State(HA_NODE_HOST0), 4);
    EXPECT_EQ(HALogTexts(a.Syslog(), "node", 14), std::vector<std::string>{"node:3. crmst:0x54"});

    // A missing file gives 0, just like a file with no line for the node; only the logged error
    // tells the two apart.
    a.Remove(kStatus);
    a.ClearSyslog();
    EXPECT_EQ(State(HA_NODE_HOST0), 0);
    EXPECT_EQ(HALogTexts(a.Syslog(), "node", 11),
              std::vector<std::string>{"Failed to open /tmp/ha/ha_node_status: No such file or directory"});
}

// The status file is believed only as root's, in root's own "/tmp/ha",
// with nobody else allowed to write either: otherwise it reads as missing.
TEST_F(NodeState, StatusFileOthersCouldWriteIsNotBelieved) {
    const std::string online = "nodeA: ONLINE\n";
    auto plantings = testsupport::UntrustedPlantings(a, kStatus, online);
    plantings.push_back({"another user's directory", [&] { a.Chown("/tmp/ha"); }});
    // The sticky bit keeps others from deleting root's file but still lets them create names here,
    // so the directory must be refused all the same.
    plantings.push_back({"a directory others may write", [&] { a.MakeDirs("/tmp/ha", 01777); }});
    for (const auto& c : plantings) {
        SCOPED_TRACE(c.name);
        // Removes the directory too, because the last two plantings change its owner or mode and
        // not the file.
        a.Remove("/tmp/ha");
        a.WriteFile(kStatus, online);
        // Shows that the untouched file is believed, so the 0 below can only come from the
        // planting.
        EXPECT_EQ(State(HA_NODE_HOST0), 3);
        c.plant();
        a.ClearSyslog();
        EXPECT_EQ(State(HA_NODE_HOST0), 0);
        auto errors = HALogTexts(a.Syslog(), "node", 11);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Failed to open /tmp/ha/ha_node_status: ", 0), 0u) << errors[0];
    }
}

TEST_F(NodeState, SelectorsNameLocalPartnerAndConfiguredHosts) {
    a.WriteFile(kStatus, "nodeA: ONLINE\nnodeB: OFFLINE\n");
    EXPECT_EQ(State(0), 0);
    EXPECT_EQ(State(HA_NODE_HOST0), 3);
    EXPECT_EQ(State(HA_NODE_HOST1), 6);
    // This node is nodeB, its partner nodeA.
    EXPECT_EQ(State(HA_NODE_LOCAL), 6);
    EXPECT_EQ(State(HA_NODE_REMOTE), 3);
    // Known from the other host-name file.
    a.Remove("/tmp/.ha.hostname.original");
    // This file is consulted only once the one in "/tmp" is gone. Naming nodeA here swaps the
    // roles: LOCAL goes from 6 to 3 and REMOTE from 3 to 6.
    a.WriteFile("/var/lib/ha/ha.hostname.original", "nodeA\n");
    EXPECT_EQ(State(HA_NODE_LOCAL), 3);
    EXPECT_EQ(State(HA_NODE_REMOTE), 6);
    // A node that is neither configured host.
    a.WriteFile("/tmp/.ha.hostname.original", "nodeC\n");
    a.ClearSyslog();
    EXPECT_EQ(State(HA_NODE_LOCAL), 0);
    EXPECT_EQ(HALogTexts(a.Syslog(), "node", 14), std::vector<std::string>{"Failed to check node 1"});
    // An empty configured name.
    a.WriteFile(kConf, "host0=nodeA\nhost1=\n");
    // Configuration values are read from this cache first. The earlier calls left host1=nodeB in
    // it, which would give 6 here instead of 2.
    a.Remove("/tmp/.ha.conf");
    EXPECT_EQ(State(HA_NODE_HOST1), 2);
}

// With the cluster down the status words are ignored: both nodes read ONLINE, yet no answer is 3.
// LOCAL gives 1 and HOST1 gives 2 although both are nodeB, so the selector alone decides.
TEST_F(NodeState, ClusterDownAnswersByPosition) {
    a.WriteFile(kStatus, "nodeA: ONLINE\nnodeB: ONLINE\n");
    a.Remove("/var/run/pacemaker.pid");
    a.ClearSyslog();
    EXPECT_EQ(State(HA_NODE_LOCAL), 1);
    EXPECT_EQ(State(HA_NODE_HOST0), 1);
    EXPECT_EQ(State(HA_NODE_REMOTE), 2);
    EXPECT_EQ(State(HA_NODE_HOST1), 2);
    auto errors = HALogTexts(a.Syslog(), "node", 11);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "ERROR. corosync:1. pcmk:0.");
    EXPECT_EQ(Pair(), 4);
    EXPECT_EQ(Passive(), -1);

    // A pid file naming no process.
    a.WriteFile("/var/run/pacemaker.pid", "999999\n");
    EXPECT_EQ(Eval(a, [] { return HAClusterStackAlive(); }), 0);
    a.WriteFile("/var/run/pacemaker.pid", "1\n");
    EXPECT_EQ(Eval(a, [] { return HAClusterStackAlive(); }), 1);

    // The pid file now names a live process, so the same answers must come from the markers.
    a.Remove("/tmp/.ha.running");
    a.WriteFile("/tmp/.ha.not.running", "");
    EXPECT_EQ(State(HA_NODE_HOST0), 1);
    EXPECT_EQ(Pair(), 4);
}

// Pair states 1 and 2 report a passive server, 5 reports none, and 3 gives -1. An empty host name
// leads to 5 only while the other host is plainly ONLINE; in standby the pair is 2.
TEST_F(NodeState, PairStatesAndPassiveServer) {
    struct {
        const char* name;
        const char* conf;
        const char* status;
        int pair;
        int passive;
    } cases[] = {
        {"both online", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONLINE\n", 1, 1},
        {"partner onfail", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONFAIL\n", 3, -1},
        {"first host onfail", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONFAIL\nnodeB: ONLINE\n", 3, -1},
        {"no second host", "host0=nodeA\nhost1=\n", "nodeA: ONLINE\n", 5, 0},
        {"no first host", "host0=\nhost1=nodeB\n", "nodeB: ONLINE\n", 5, 0},
        {"partner standby", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONLINE STANDBY\n", 2, 1},
        {"partner offline", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: OFFLINE\n", 2, 1},
        {"no second host, first standby", "host0=nodeA\nhost1=\n", "nodeA: ONLINE STANDBY\n", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.WriteFile(kConf, c.conf);
        // Without this, the "no second host" row would still see nodeB from the rows before it.
        a.Remove("/tmp/.ha.conf");
        a.WriteFile(kStatus, c.status);
        EXPECT_EQ(Pair(), c.pair);
        EXPECT_EQ(Passive(), c.passive);
    }
}

}  // namespace
