#include "boot/boot_mount.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "boot/boot_lock.h"
#include "support/appliance.h"

namespace {

constexpr uint64_t kPartitionBytes = 8 * 1024 * 1024;

// Inside the appliance: "<device>|<held>" for what is mounted at
// "/tmp/bootmnt" and whether this process holds the boot lock.
std::string State() {
    std::ifstream in("/proc/mounts");
    std::string dev, dir, type, rest, mounted = "none";
    while (in >> dev >> dir >> type && std::getline(in, rest))
        if (dir == ARDO_BOOT_MOUNT_POINT) mounted = dev;
    return mounted + "|" + std::to_string(ARDOBootSemHeld());
}

// The owner holds the partition and the lock for its scope, reads it back
// on Remount and gives both back when it goes; a failed mount holds
// nothing.
TEST(BootMountOwner, HoldsForItsScope) {
    appliance::Appliance a;
    a.SetKernelFile("ardo_install_flag", "0");
    a.AddBlockDevice("/dev/ardoboot2", kPartitionBytes, "ext2");
    a.AddBlockDevice("/dev/ardoboot1", kPartitionBytes, "ext2");
    auto r = a.RunFn([] {
        {
            BootMount boot(BootMount::kBoot);
            printf("%d %s ", boot.Mounted(), State().c_str());
            bool again = boot.Remount();
            printf("%d %s ", again, State().c_str());
        }
        printf("%s ", State().c_str());
        {
            BootMount factory(BootMount::kFactory);
            printf("%d %s ", factory.Mounted(), State().c_str());
            int unmounted = factory.Unmount();
            printf("%d %d %s ", unmounted, factory.Mounted(), State().c_str());
        }
        printf("%s", State().c_str());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 /dev/ardoboot2|1 1 /dev/ardoboot2|1 none|0 "
              "1 /dev/ardoboot1|1 0 0 none|0 none|0");

    a.Remove("/dev/ardoboot1");
    r = a.RunFn([] {
        BootMount factory(BootMount::kFactory);
        printf("%d %s", factory.Mounted(), State().c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "0 none|0");
}

}  // namespace
