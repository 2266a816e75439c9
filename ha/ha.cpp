#include "ha/ha.h"

#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/root_owned.h"

namespace {
constexpr char kRunningMarker[] = "/tmp/.ha.running";
constexpr char kNotRunningMarker[] = "/tmp/.ha.not.running";
constexpr char kActiveMarker[] = "/tmp/ha_role_active";
constexpr char kDefaultsInfo[] = "/etc.defaults/ardoinfo.conf";
constexpr char kInfo[] = "/etc/ardoinfo.conf";
}  // namespace

// The markers live in "/tmp", where anyone may create a file: only root's
// count (the cluster software and this library run as root).
int HAIsRunning() {
    if (IsRootMarker(kRunningMarker)) return 1;
    if (IsRootMarker(kNotRunningMarker)) return 0;
    if (ALIBCFileCheckKeyValue(kDefaultsInfo, "support_ha", "yes", 0) == 1 &&
        ALIBCFileCheckKeyValue(kInfo, "runha", "yes", 0) == 1)
        return 1;
    // Remembered until the next boot; a failed touch only costs a re-read.
    (void)ALIBCFileTouch(kNotRunningMarker);
    return 0;
}

int HAIsActive() { return HAIsRunning() == 1 && IsRootMarker(kActiveMarker) ? 1 : 0; }
