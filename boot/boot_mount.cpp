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

// The mount points of this process's mount table ("/proc/self/mountinfo":
// device number in field 3, mount point in field 5; the paths compared
// here have no characters that the table escapes).
struct MountEntry {
    std::string devno;   // "major:minor"
    std::string point;
};

std::vector<MountEntry> MountTable() {
    std::vector<MountEntry> entries;
    UniqueFile table(fopen("/proc/self/mountinfo", "re"));
    if (!table) return entries;
    LineReader reader(table.get());
    for (std::string_view line; reader.Next(&line);) {
        // id, parent, major:minor, root, mount point, ...
        std::vector<std::string_view> fields;
        for (size_t at = 0; fields.size() < 5;) {
            at = line.find_first_not_of(" \t\n", at);
            if (at == std::string_view::npos) break;
            size_t end = line.find_first_of(" \t\n", at);
            fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
            at = end;
        }
        if (fields.size() == 5) entries.push_back({std::string(fields[2]), std::string(fields[4])});
    }
    return entries;
}

bool IsMountPoint(const char* szPath) {
    for (const MountEntry& e : MountTable())
        if (e.point == szPath) return true;
    return false;
}

// Whether the device is mounted anywhere: another tool works on the
// partition without the lock, and it is left to it, as when the kernel
// answers EBUSY.
bool MountedElsewhere(const std::string& dev) {
    struct stat st;
    if (stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    const std::string devno = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    for (const MountEntry& e : MountTable())
        if (e.devno == devno) return true;
    return false;
}

// With the boot lock held, whatever is mounted at the mount point was left
// there by a run that died holding the lock (the kernel gave the lock
// back): taken down, one mount after the other, so that the mount of this
// run does not fail with EBUSY.
void UnmountStale() {
    if (!IsMountPoint(ARDO_BOOT_MOUNT_POINT)) return;
    for (int i = 0; i < kStaleMountsMax && IsMountPoint(ARDO_BOOT_MOUNT_POINT); ++i)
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
        if (MountedElsewhere(dev) || ARDOBootDevMountAt(dev.c_str(), ARDO_BOOT_MOUNT_POINT) != 0) {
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
