// Whether the cluster service runs on this node and whether it is active.
#include <gtest/gtest.h>

#include <string>

#include "ha/ha.h"
#include "support/appliance.h"

namespace {

using appliance::Appliance;

TEST(HAState, RunningFromMarkersOrSystemInfo) {
    struct {
        const char* name;
        const char* marker;       // marker file present before the call, or null
        const char* supportHa;    // "support_ha" of /etc.defaults/ardoinfo.conf, or null
        const char* runHa;        // "runha" of /etc/ardoinfo.conf, or null
        int running;
        bool notRunningMarkerAfter;
    } cases[] = {
        {"running marker wins", "/tmp/.ha.running", "no", "no", 1, false},
        {"not-running marker wins", "/tmp/.ha.not.running", "yes", "yes", 0, true},
        {"both keys yes", nullptr, "yes", "YES", 1, false},
        {"cluster off", nullptr, "yes", "no", 0, true},
        {"not supported", nullptr, "no", "yes", 0, true},
        {"no system info", nullptr, nullptr, nullptr, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Appliance a;
        if (c.marker) a.WriteFile(c.marker, "");
        if (c.supportHa) a.WriteFile("/etc.defaults/ardoinfo.conf", std::string("support_ha=\"") + c.supportHa + "\"\n");
        if (c.runHa) a.WriteFile("/etc/ardoinfo.conf", std::string("runha=\"") + c.runHa + "\"\n");
        EXPECT_EQ(a.RunFn([] { return HAIsRunning(); }).status, c.running);
        EXPECT_EQ(a.Exists("/tmp/.ha.not.running"), c.notRunningMarkerAfter);
        EXPECT_FALSE(!c.marker && a.Exists("/tmp/.ha.running"));  // never created here
        // The marker keeps the answer even when the keys change.
        if (c.notRunningMarkerAfter) {
            a.WriteFile("/etc.defaults/ardoinfo.conf", "support_ha=yes\n");
            a.WriteFile("/etc/ardoinfo.conf", "runha=yes\n");
            EXPECT_EQ(a.RunFn([] { return HAIsRunning(); }).status, 0);
        }
    }
}

TEST(HAState, ActiveNeedsRunningClusterAndRoleMarker) {
    Appliance a;
    a.WriteFile("/tmp/.ha.running", "");
    EXPECT_EQ(a.RunFn([] { return HAIsActive(); }).status, 0);
    a.WriteFile("/tmp/ha_role_active", "");
    EXPECT_EQ(a.RunFn([] { return HAIsActive(); }).status, 1);
    a.Remove("/tmp/.ha.running");
    a.WriteFile("/tmp/.ha.not.running", "");
    EXPECT_EQ(a.RunFn([] { return HAIsActive(); }).status, 0);
    // A directory is not a marker.
    a.Remove("/tmp/.ha.not.running");
    a.WriteFile("/tmp/.ha.running", "");
    a.Remove("/tmp/ha_role_active");
    a.MakeDirs("/tmp/ha_role_active");
    EXPECT_EQ(a.RunFn([] { return HAIsActive(); }).status, 0);
}

// Anyone may create a file in "/tmp": a marker another user planted, or a
// link to a file of root's, decides nothing; the keys answer instead.
TEST(HAState, MarkersOfOtherUsersDoNotCount) {
    Appliance a;
    a.WriteFile("/tmp/root-file", "");
    // A cluster node whose keys say it runs, with a planted "not running".
    a.WriteFile("/etc.defaults/ardoinfo.conf", "support_ha=yes\n");
    a.WriteFile("/etc/ardoinfo.conf", "runha=yes\n");
    a.WriteFile("/tmp/.ha.not.running", "");
    a.Chown("/tmp/.ha.not.running");
    EXPECT_EQ(a.RunFn([] { return HAIsRunning(); }).status, 1);
    a.Remove("/tmp/.ha.not.running");
    a.Symlink("/tmp/root-file", "/tmp/.ha.not.running");
    EXPECT_EQ(a.RunFn([] { return HAIsRunning(); }).status, 1);

    // A node without the cluster, with a planted "running" marker.
    a.Remove("/tmp/.ha.not.running");
    a.WriteFile("/etc/ardoinfo.conf", "runha=no\n");
    a.WriteFile("/tmp/.ha.running", "");
    a.Chown("/tmp/.ha.running");
    EXPECT_EQ(a.RunFn([] { return HAIsRunning(); }).status, 0);
    // Its own "not running" marker is made and then counts.
    EXPECT_EQ(a.RunFn([] { return HAIsRunning(); }).status, 0);
    EXPECT_TRUE(a.Exists("/tmp/.ha.not.running"));

    // A running node whose role marker another user planted is not active.
    a.Remove("/tmp/.ha.not.running");
    a.Remove("/tmp/.ha.running");
    a.WriteFile("/tmp/.ha.running", "");
    a.WriteFile("/tmp/ha_role_active", "");
    a.Chown("/tmp/ha_role_active");
    EXPECT_EQ(a.RunFn([] { return HAIsActive(); }).status, 0);
}

}  // namespace
