#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/appliance.h"
#include "support/temp_dir.h"

namespace {

using appliance::Appliance;

using testsupport::KeyValues;

std::string Version(const std::string& build) {
    return KeyValues({{"majorversion", "7"}, {"minorversion", "1"}, {"buildphase", "0"}, {"productversion", "7.1"},
                      {"buildnumber", build}, {"unique", "ardo_x86_64_qn480"}, {"extractsize", "1024"},
                      {"packageextractsize", "0"}, {"indexdbextractsize", "0"}, {"ardohdpackimgextractsize", "0"}});
}

// The installer (no "/initrd") checks the system on /dev/sda1 against a patch.
TEST(DiskCheckMode, ComparesTheSystemOnDiskWithThePatch) {
    Appliance app;
    app.InstallUpdater("/tmp/upd/updater");
    app.WriteFile("/tmp/patch/VERSION", Version("42218"));
    app.AddDisk("/dev/sda", 8192, {{2048, 4096, "ext4"}});
    auto run = [&] { return app.Run({"/tmp/upd/updater", "-d", "/tmp/patch"}).status; };

    // An empty disk: nothing to refuse.
    EXPECT_EQ(run(), 0);

    app.Mount("/dev/sda1", "/mnt", "ext4");
    app.WriteFile("/mnt/etc.defaults/VERSION", Version("42218"));
    app.WriteFile("/mnt/etc.defaults/ardoinfo.conf", "unique=\"ardo_x86_64_qn480\"\n");
    app.Umount("/mnt");
    EXPECT_EQ(run(), 0);  // the same build is accepted on disk
    // A patch directory of another user's is not read.
    app.Chown("/tmp/patch");
    EXPECT_EQ(run(), 3);
    app.Chown("/tmp/patch", 0);

    app.WriteFile("/tmp/patch/VERSION", Version("42217"));
    EXPECT_EQ(run(), 10);
    app.Remove("/tmp/patch/VERSION");
    EXPECT_EQ(run(), 7);
    // Nothing stays mounted.
    EXPECT_EQ(app.Run({"/bin/grep", "-c", "/tmpRoot", "/proc/mounts"}).out, "0\n");

    // No root partition to mount.
    app.InstallScript("/bin/mount", "exit 32\n");
    EXPECT_EQ(run(), 5);
    bool logged = false;
    for (const auto& m : app.SyslogMessages()) logged |= m.find("fail to mount root partition at /tmpRoot") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Started with SIGCHLD ignored (the upgrade machinery may hand that down
// across exec), a failing tool still fails the run.
TEST(DiskCheckMode, ToolFailureShowsWithSigchldIgnored) {
    Appliance app;
    app.InstallUpdater("/tmp/upd/updater");
    app.WriteFile("/tmp/patch/VERSION", Version("42218"));
    app.AddDisk("/dev/sda", 8192, {{2048, 4096, "ext4"}});
    app.InstallScript("/bin/mount", "exit 32\n");
    auto result = app.RunFn([] {
        signal(SIGCHLD, SIG_IGN);
        char* argv[] = {const_cast<char*>("/tmp/upd/updater"), const_cast<char*>("-d"),
                        const_cast<char*>("/tmp/patch"), nullptr};
        execv(argv[0], argv);
        return 127;
    });
    EXPECT_EQ(result.status, 5);
}

}  // namespace
