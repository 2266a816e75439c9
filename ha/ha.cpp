#include "ha/ha.h"

#include "corelib/file_key_value.h"
#include "corelib/file_util.h"

namespace {
constexpr char kRunningMarker[] = "/tmp/.ha.running";
constexpr char kNotRunningMarker[] = "/tmp/.ha.not.running";
constexpr char kActiveMarker[] = "/tmp/ha_role_active";
constexpr char kDefaultsInfo[] = "/etc.defaults/ardoinfo.conf";
constexpr char kInfo[] = "/etc/ardoinfo.conf";
}  // namespace

int HAIsRunning() {
    if (ALIBCFileIsRegFile(kRunningMarker)) return 1;
    if (ALIBCFileIsRegFile(kNotRunningMarker)) return 0;
    if (ALIBCFileCheckKeyValue(kDefaultsInfo, "support_ha", "yes", 0) == 1 &&
        ALIBCFileCheckKeyValue(kInfo, "runha", "yes", 0) == 1)
        return 1;
    // Remembered until the next boot; a failed touch only costs a re-read.
    (void)ALIBCFileTouch(kNotRunningMarker);
    return 0;
}

int HAIsActive() { return HAIsRunning() == 1 && ALIBCFileIsRegFile(kActiveMarker) ? 1 : 0; }
