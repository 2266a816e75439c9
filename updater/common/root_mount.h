// The installed system's root partition, mounted at "/tmpRoot" by the disk
// check, the recovery copy and the post-update actions.
#pragma once

#include <cstddef>

#include "updater/common/run_context.h"

inline constexpr char UPDT_ROOT_MOUNT[] = "/tmpRoot";

// The device of the installed system's root partition: "/dev/md0" on RAID
// models, else "/dev/sda5" on kel models, else "/dev/sda1". 0, or -1 for a
// missing buffer or size 0.
[[nodiscard]] int ARDODiskSysDevicePathGet(char* szDevPath, size_t cbDevPath);

// Mounts szDevice at "/tmpRoot" (0 when already mounted there), read-only
// when asked. Otherwise the non-zero status of the failed step.
[[nodiscard]] int UPDTMountRoot(const char* szDevice, bool blReadOnly = false);

// Unmounts szMountPoint: forced in network install (of the context),
// recursive otherwise.
// The tool's exit status (0 on success).
int UPDTUmount(const UPDT_RUN_CONTEXT& ctx, const char* szMountPoint);

// For the termination handler (corelib/term_signal.h): when a RootMount of
// this process has "/tmpRoot" mounted, takes it down (async-signal-safe).
void UPDTRootReleaseOnSignal();

// The owner of "/tmpRoot" for a unit that mounts the installed system's root
// there: when it goes, "/tmpRoot" is unmounted (UPDTUmount), whether or not
// the mount worked, as the units have always released it on every path.
class RootMount {
public:
    explicit RootMount(const UPDT_RUN_CONTEXT& ctx) : ctx_(ctx) {}
    ~RootMount() { (void)Unmount(); }
    RootMount(const RootMount&) = delete;
    RootMount& operator=(const RootMount&) = delete;

    // Mounts the root partition's device (ARDODiskSysDevicePathGet) at
    // "/tmpRoot", read-only when asked. 0, or non-zero when either step
    // failed.
    int Mount(bool readOnly = false);

    // Unmounts now: the tool's exit status. Nothing is left for later.
    int Unmount();

private:
    const UPDT_RUN_CONTEXT& ctx_;
    bool released_ = false;
};
