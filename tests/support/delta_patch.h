// A delta patch made by the maker's tool inside the appliance: two root
// trees (the installed version's and the new one's, with files kept,
// changed, renamed with a version, moved, added and a user's setting), a
// full patch of each made and signed by naos-patch, the delta of the new one
// against the old one in kPatchDir (signed), the trust store, and the
// installed root partition ("/dev/md0") holding the old tree, as the old
// patch installed it.
#pragma once

#include <cstdint>
#include <string>

#include "support/appliance.h"

namespace testsupport {

// Where the full patches stay inside the appliance.
inline constexpr char kBasePatchDir[] = "/root/maker/base-patch";   // 6.2 build 25556, the installed one
inline constexpr char kFullPatchDir[] = "/root/maker/full-patch";   // 7.1 build 42218

struct DeltaPatchOptions {
    // A file of this size that changes in a few places (patched in
    // segments); 0: none.
    uint64_t bigFileBytes = 0;
    uint64_t volumeBytes = 96ull << 20;
    uint64_t systemBytes = 64ull << 20;
};

struct DeltaPatch {
    std::string tar;              // the new root tar (what the full patch stages with -x)
    uint64_t deltaBytes = 0;      // hda1.delta
    uint64_t fullBytes = 0;       // the full patch's hda1.tgz
    std::string summary;          // what naos-patch delta said of it
};

// Builds the installed system and the patches (PrepareFullUpdate's system,
// its boot images and tools). Throws on failure.
DeltaPatch PrepareDeltaUpdate(appliance::Appliance& app, const DeltaPatchOptions& options = {});

// The root trees' files, to change the installed system in a test.
inline constexpr char kDeltaChangedFile[] = "usr/bin/prog";       // changed by the new version
inline constexpr char kDeltaRenamedFile[] = "usr/lib/libx.so.1.0";  // renamed to 1.1 and changed

}  // namespace testsupport
