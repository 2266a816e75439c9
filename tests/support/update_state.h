// What a full update may change on the appliance, taken as a whole so that
// a test can tell whether a run left it as it was: the boot and factory
// partitions and the system partition (which holds the recovery copy) as
// hashes of their devices, the volume as a listing, the rollback floor.
#pragma once

#include <string>

#include "support/appliance.h"

namespace testsupport {

struct UpdateState {
    std::string boot, factory, system, volume, floor;
    bool operator==(const UpdateState&) const = default;
};

// A device's whole content as its hash and size (read inside, by libsodium);
// throws when it cannot be read.
std::string DeviceHash(appliance::Appliance& app, const std::string& dev);

// The state now: "/dev/ardoboot2", "/dev/ardoboot1", "/dev/md0", the
// entries of "/volume1" (type, path, size, time, mode, owner), and the
// stored floor ("(none)" when absent).
UpdateState SnapshotUpdateState(appliance::Appliance& app);

}  // namespace testsupport
