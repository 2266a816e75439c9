// Mounting the boot and factory partitions at "/tmp/bootmnt".
#include <sys/mount.h>
#include <syslog.h>

#include <cerrno>
#include <string>

#include "boot/boot_lock.h"
#include "corelib/conf_flags.h"
#include "corelib/proc_exec.h"

namespace {
constexpr char kUnit[] = "boot/boot_lock.c";

#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, kUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Longest device path taken from a caller.
constexpr size_t kDevPathMax = 4095;
}  // namespace

const char* ARDOBootDevPath() { return ALIBCIsKelModel() ? "/dev/sda2" : ARDO_BOOT_DEV_DEFAULT; }

const char* ARDOFactoryDevPath() { return ALIBCIsKelModel() ? "/dev/sda1" : ARDO_FACTORY_DEV_DEFAULT; }

int ARDOBootDevMountAt(const char* szDev, const char* szMountPoint) {
    if (!szDev || !szMountPoint) return -1;
    if (ALIBCExec("/bin/mkdir", "-p", szMountPoint, nullptr, nullptr) != 0) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    if (mount(szDev, szMountPoint, "ext2", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
    if (mount(szDev, szMountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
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
        if (ARDOBootDevMountAt(dev.c_str(), ARDO_BOOT_MOUNT_POINT) != 0) {
            ARDOBootSemSignal();
            return -1;
        }
        return 0;
    }
    // Only the holder of the lock unmounts: a process whose own mount
    // failed, or that unmounts twice, must not take away the partition of
    // the writer that holds it now.
    if (ARDOBootSemHeld()) {
        umount(ARDO_BOOT_MOUNT_POINT);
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
