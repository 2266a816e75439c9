// Mounting the boot and factory partitions at "/tmp/bootmnt".
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "boot/boot_lock.h"
#include "boot/boot_mount.h"
#include "corelib/conf_flags.h"
#include "corelib/file_stream.h"
#include "corelib/mount_point.h"
#include "corelib/term_signal.h"
#include "corelib/unique_fd.h"

namespace {
constexpr char kUnit[] = "boot/boot_lock.c";

#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, kUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Longest device path taken from a caller.
constexpr size_t kDevPathMax = 4095;
// Mounts stacked at the mount point by dead runs, at most, that are taken
// down before a mount.
constexpr int kStaleMountsMax = 16;


// With the boot lock held, whatever is mounted at the mount point was left
// there by a run that died holding the lock (the kernel gave the lock
// back): taken down, one mount after the other, so that the mount of this
// run does not fail with EBUSY.
void UnmountStale() {
    if (!ALIBCIsMountPoint(ARDO_BOOT_MOUNT_POINT)) return;
    for (int i = 0; i < kStaleMountsMax && ALIBCIsMountPoint(ARDO_BOOT_MOUNT_POINT); ++i)
        if (umount2(ARDO_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0)
            (void)umount2(ARDO_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW | MNT_DETACH);
    BOOT_LOG("Unmounted stale mount at %s", ARDO_BOOT_MOUNT_POINT);
}
}  // namespace

const char* ARDOBootDevPath() { return ALIBCIsKelModel() ? "/dev/sda2" : ARDO_BOOT_DEV_DEFAULT; }

const char* ARDOFactoryDevPath() { return ALIBCIsKelModel() ? "/dev/sda1" : ARDO_FACTORY_DEV_DEFAULT; }

int ARDOBootDevMountAt(const char* szDev, const char* szMountPoint) {
    if (!szDev || !szMountPoint) return -1;
    // The mount point lies in a directory anyone may write to: whatever
    // another user left at its name goes, and the mount is made on the
    // directory of root's checked here (not on whatever a link planted
    // meanwhile points to).
    UniqueFd dir = ALIBCMountPointMake(szMountPoint);
    if (!dir) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    const std::string target = "/proc/self/fd/" + std::to_string(dir.Get());
    if (mount(szDev, target.c_str(), "ext2", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
    // FAT keeps no owners or modes: the mount gives them, to root alone,
    // whatever the umask.
    if (mount(szDev, target.c_str(), "vfat", MS_SILENT, ARDO_FAT_MOUNT_OPTIONS) == 0) return 0;
    int err = errno;
    if (err == EBUSY) return -1;
    BOOT_LOG("failed to mount boot device %s %s (errno:%d)", szDev, szMountPoint, err);
    return -1;
}

int ARDOBootDevMount(const char* szDev, int op) {
    if (op == ARDO_BOOT_OP_MOUNT) {
        std::string dev = szDev ? std::string(szDev).substr(0, kDevPathMax) : ARDO_BOOT_DEV_DEFAULT;
        // Without the lock there is no mount: another writer may hold the
        // partition.
        if (!ARDOBootSemWait()) return -1;
        UnmountStale();
        if (ALIBCDeviceMounted(dev.c_str()) || ARDOBootDevMountAt(dev.c_str(), ARDO_BOOT_MOUNT_POINT) != 0) {
            ARDOBootSemSignal();
            return -1;
        }
        return 0;
    }
    // Only the holder of the lock unmounts: a process whose own mount
    // failed, or that unmounts twice, must not take away the partition of
    // the writer that holds it now. The unmount and the release are one
    // piece for the termination handler.
    TermSignalsBlocked blocked;
    if (ARDOBootSemHeld()) {
        umount2(ARDO_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW);
        ARDOBootSemSignal();
    }
    return 0;
}

int ARDOBootMount() { return ARDOBootDevMount(ARDOBootDevPath(), ARDO_BOOT_OP_MOUNT); }

int ARDOBootUmount() {
    (void)ARDOBootDevMount(ARDOBootDevPath(), 0);
    return 0;
}

int ARDOFactoryMount() { return ARDOBootDevMount(ARDOFactoryDevPath(), ARDO_BOOT_OP_MOUNT); }

int ARDOFactoryUmount() {
    (void)ARDOBootDevMount(ARDOFactoryDevPath(), 0);
    return 0;
}

BootMount::BootMount(Partition partition) : partition_(partition) { mounted_ = Mount(); }

bool BootMount::Mount() { return (partition_ == kBoot ? ARDOBootMount() : ARDOFactoryMount()) == 0; }

int BootMount::Unmount() {
    if (!mounted_) return 0;
    mounted_ = false;
    return partition_ == kBoot ? ARDOBootUmount() : ARDOFactoryUmount();
}

bool BootMount::Remount() {
    constexpr unsigned kRemountPause = 5;   // seconds
    (void)Unmount();
    sleep(kRemountPause);
    mounted_ = Mount();
    return mounted_;
}
