// Tools from argument vectors and the installed system's root at
// "/tmpRoot", in the simulated appliance.
#include "updater/common/exec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/appliance.h"
#include "updater/common/run_context.h"
#include "updater/common/root_mount.h"

namespace {

using appliance::Appliance;

// Inside the appliance: 1 when something is mounted at dir.
int Mounted(const std::string& dir) {
    // The first two fields of a line are the device and the mount point; getline drops the rest,
    // so the next read starts on a new line. The comparison is exact: a mount below dir does not
    // count.
    std::ifstream in("/proc/mounts");
    std::string dev, at, rest;
    while (in >> dev >> at && std::getline(in, rest))
        if (at == dir) return 1;
    return 0;
}

// The calls run in one child, whose printed results are compared as a single line, so the order of
// the printf arguments must match the expected text.
TEST(UpdaterExecute, StatusesAndRootMount) {
    Appliance app;
    app.AddBlockDevice("/dev/sda1", 16 << 20, "ext4");
    auto r = app.RunFn([] {
        int ok = UPDTExecute({"/bin/true"});
        int fail = UPDTExecute({"/bin/false"});
        // The shell kills itself, so there is no exit code to return; the result is -1, the same
        // as for /bin/false, a missing tool and an empty vector.
        int killed = UPDTExecute({"/bin/sh", "-c", "kill -9 $$"});
        int missing = UPDTExecute({"/no/such/tool"});
        int empty = UPDTExecute({});
        int redirected = UPDTExecute({"/bin/echo", "hello"}, "/tmp/out");
        int mount1 = UPDTMountRoot("/dev/sda1");
        int mount2 = UPDTMountRoot("/dev/sda1");  // already mounted: no second mount
        // Leaves nothing mounted, so the 1 printed in the block below can only come from
        // RootMount's own mount.
        int umount = UPDTUmount(UPDT_RUN_CONTEXT{}, "/tmpRoot");
        // The owner releases "/tmpRoot" when it goes, once.
        int owned = -1, again = -1;
        {
            // Declared before root, so it is destroyed after it and outlives the owner built on
            // it.
            UPDT_RUN_CONTEXT ctx;
            RootMount root(ctx);
            owned = root.Mount();
            printf("%d ", Mounted("/tmpRoot"));
            // The second Unmount runs only if the first returned 0, and must return 0 too although
            // nothing is mounted any more.
            again = root.Unmount() == 0 && root.Unmount() == 0 ? 0 : 1;
        }
        char dev[32];
        int dev0 = ARDODiskSysDevicePathGet(dev, sizeof dev);
        int devBad = ARDODiskSysDevicePathGet(nullptr, 0);
        printf("%d %d %d %d %d %d %d %d %d %d %s %d %d %d %d", ok, fail, killed, missing, empty, redirected, mount1,
               mount2, umount, dev0, dev, devBad, owned, again, Mounted("/tmpRoot"));
        return 0;
    });
    EXPECT_EQ(r.out, "1 0 -1 -1 -1 -1 0 0 0 0 0 /dev/sda1 -1 0 0 0");
    EXPECT_EQ(app.ReadFile("/tmp/out"), "hello\n");
    auto log = app.SyslogMessages();
    int already = 0, failedKilled = 0;
    for (const auto& m : log) {
        // Adds 1 for a matching message. A total of 1 shows that just one of the two UPDTMountRoot
        // calls found the device mounted.
        already += m.find("already mounted. dev=/dev/sda1, path=/tmpRoot") != std::string::npos;
        failedKilled += m.find("UPDTExecute(") != std::string::npos &&
                        m.find("failed to execute cmd=[/bin/sh -c kill -9 $$], ret = -1") != std::string::npos;
    }
    EXPECT_EQ(already, 1);
    EXPECT_EQ(failedKilled, 1);
    // Mounted exactly once, and unmounted again.
    EXPECT_EQ(app.Run({"/bin/grep", "-c", "/tmpRoot", "/proc/mounts"}).out, "0\n");
}

}  // namespace
