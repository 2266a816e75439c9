// Access to the two partitions of the boot device: the factory partition
// (boot loader files) and the boot partition (kernel, ramdisk, their
// checksum file, the key store).
//
// Every writer mounts a partition at "/tmp/bootmnt" and, for as long as it
// holds it, holds the boot lock and keeps the kernel's install counter
// raised by one. The boot lock is a System V semaphore set shared by every
// process of the system (one semaphore, value 1 when free, 0 when held);
// every operation on it carries SEM_UNDO, so the kernel gives it back when
// its holder dies. It is not recursive: a process that mounts twice
// without unmounting waits for itself.
//
// A process remembers whether it holds the lock. Giving back a lock the
// process does not hold (an unmount without a mount, a second unmount) does
// nothing, so that it can neither let a second writer in nor lower the
// install counter below the number of holders.
//
// Failures are logged at error priority with the "boot/boot_lock.c(<line>)"
// prefix; nothing is recorded in the error state.
#pragma once

#include <string>

// Where either partition is mounted.
inline constexpr char ARDO_BOOT_MOUNT_POINT[] = "/tmp/bootmnt";
// szName on the partition mounted there.
inline std::string ARDOBootPath(const char* szName) { return std::string(ARDO_BOOT_MOUNT_POINT) + "/" + szName; }
// The kernel's install counter: "1" raises it, "0" lowers it.
inline constexpr char ARDO_INSTALL_FLAG_FILE[] = "/proc/sys/kernel/ardo_install_flag";
// Key of the boot lock.
inline constexpr int ARDO_BOOT_SEM_KEY = 0x9335808;
// Device names on normal models.
inline constexpr char ARDO_BOOT_DEV_DEFAULT[] = "/dev/ardoboot2";
inline constexpr char ARDO_FACTORY_DEV_DEFAULT[] = "/dev/ardoboot1";
// Options of a FAT partition's mount: files of root's that nobody else may
// read or write.
inline constexpr char ARDO_FAT_MOUNT_OPTIONS[] = "uid=0,gid=0,fmask=0077,dmask=0077";
// Operation of ARDOBootDevMount that mounts; any other value unmounts.
inline constexpr int ARDO_BOOT_OP_MOUNT = 1;

// The boot partition device: "/dev/sda2" on models whose "kel_naos" is
// "yes", else "/dev/ardoboot2". The model is asked once per process.
const char* ARDOBootDevPath();
// The factory partition device: "/dev/sda1" or "/dev/ardoboot1".
const char* ARDOFactoryDevPath();

// Operation 1: takes the boot lock and mounts szDev (null: "/dev/ardoboot2")
// at "/tmp/bootmnt"; 0, or -1 with the lock given back (also when the lock
// could not be taken). With the lock held, anything still mounted at
// "/tmp/bootmnt" was left by a run that died holding it: it is unmounted
// first, with one log line. A device mounted anywhere else is refused
// silently, as the kernel's EBUSY is. Any other operation: when this process holds the
// lock, unmounts "/tmp/bootmnt" (a partition that is not mounted is left
// alone) and gives the lock back; returns 0.
[[nodiscard]] int ARDOBootDevMount(const char* szDev, int op);

// Makes szMountPoint a directory of root's, mode 0700 (whatever another user
// left at the name is removed first, never following a link), and mounts
// szDev there as ext2, or as vfat (ARDO_FAT_MOUNT_OPTIONS) when ext2 is
// refused for any reason but EBUSY. 0 or -1; EBUSY fails silently.
[[nodiscard]] int ARDOBootDevMountAt(const char* szDev, const char* szMountPoint);

// The boot partition, and the factory partition, at "/tmp/bootmnt" under
// the boot lock. The mounts return 0 or -1; the unmounts always 0.
[[nodiscard]] int ARDOBootMount();
int ARDOBootUmount();
[[nodiscard]] int ARDOFactoryMount();
int ARDOFactoryUmount();

// Finds or creates the boot lock and stores its id; 1, or 0 without an id.
[[nodiscard]] int ARDOBootSemGet(int* pSemId);
// Takes the boot lock and raises the install counter; 1 on success, 0 when
// the lock is not held afterwards. A set that root did not make or does not
// own is not used. The wait lasts while a process of root's holds the lock,
// 300 s at most; a lock that another user's process holds, or that a
// process gone without giving it back left taken, is refused at once.
[[nodiscard]] int ARDOBootSemWait();
// Lowers the install counter and gives the lock back; 1, or 0 when the
// counter could not be lowered. Without a hold it does nothing and
// returns 1.
int ARDOBootSemSignal();
// Gives the lock back without touching the counter; 1 or 0. Without a hold
// it does nothing and returns 1. A lock that someone else changed while
// this process held it (set free, or taken after that) is not raised: 0,
// and the process holds nothing afterwards.
int ARDOBootSemRelease();
// 1 when this process holds the boot lock.
[[nodiscard]] int ARDOBootSemHeld();
// For the termination handler (corelib/term_signal.h): when this process
// holds the boot lock, unmounts "/tmp/bootmnt", lowers the install counter
// and gives the lock back, with async-signal-safe calls and no logging.
void ARDOBootReleaseOnSignal();
