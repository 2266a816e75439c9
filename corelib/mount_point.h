// Mount points of root's: the places where the boot partitions and the
// installed system's root are mounted for a while. They lie in places where
// another user may have left something at their name first.
#pragma once

#include "corelib/unique_fd.h"

// Mode of a mount point: nobody but root looks into what is mounted there.
inline constexpr unsigned int ALIBC_MOUNT_POINT_MODE = 0700;

// Makes szPath ready to mount on: a directory of root's with mode 0700,
// whatever the umask. Whatever else stands at the name (another user's
// directory, a link, a FIFO, a file) is removed without following links and
// the directory made anew. A directory that has a file system mounted on it
// is left as it is. The directory opened without following a link (mount
// on "/proc/self/fd/N" to be sure to mount on it), or an empty descriptor
// with errno.
[[nodiscard]] UniqueFd ALIBCMountPointMake(const char* szPath);

// From this process's mount table ("/proc/self/mountinfo"): whether a file
// system is mounted on szPath, and whether the block device szDevice is
// mounted anywhere.
[[nodiscard]] bool ALIBCIsMountPoint(const char* szPath);
[[nodiscard]] bool ALIBCDeviceMounted(const char* szDevice);
