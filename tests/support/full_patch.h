// A whole full-update patch and an installed appliance ready to take it.
//
// The patch adds to the sample boot patch (support/sample_patch.h) what a
// real update carries: the real updater binary, a root archive "hda1.tgz"
// that is an xz-compressed tar, the GRUB files "stage2", "grub.conf" and
// "GRUB_VER", and a "checksum.ardo" with a line for every file.
//
// The installed system is the model of SampleSystemInfo on a RAID model
// (the system partition is "/dev/md0", mounted by the updater at
// "/tmpRoot"), with an ext2 boot partition "/dev/ardoboot2" holding the
// previous images, an ext2 factory partition "/dev/ardoboot1" with an older
// GRUB, and an ext4 data volume "/volume1". It ships the minimum rollback
// floor kShippedMinimum (read only when a test gives it a trust store).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/appliance.h"

namespace testsupport {

inline constexpr char kPatchDir[] = "/volume1/upd@te";
// "/etc.defaults/updater/rollback.minimum" of the installed system.
inline constexpr char kShippedMinimum[] = "1\n";
// Left on the root partition by the patch's stand-in "ardofwupgrade", which
// writes its second argument (the patch directory) into it.
inline constexpr char kFirmwareMark[] = ".fw-downloaded";

struct RootArchive {
    // The tar holds `segments` copies of one member of `segmentBytes` bytes
    // (half random, half text: it compresses to about 70 %). Each copy is
    // its own xz stream, so that a large archive is made by compressing one
    // segment only.
    size_t segmentBytes = 192 * 1024;
    int segments = 1;
    // When set, as many segments as make the compressed archive at least
    // this large (segments is then updated).
    uint64_t minArchiveBytes = 0;
};

struct FullPatch {
    RootArchive root = {};
    unsigned seed = 1;
    int grubVersion = 4;         // "GRUB_VER" of the patch (the factory holds 3)
    // Further files of the patch (name, content), listed in its checksum file.
    std::vector<std::pair<std::string, std::string>> extra = {};
    // false: only the installed system, no patch directory (a test that
    // brings its own).
    bool writePatch = true;
    // The patch's updater without its debug information, as a product
    // ships it (a measurement of what hashing it costs).
    bool stripUpdater = false;
};

// Bytes of the tar inside an archive of this shape.
uint64_t RootTarBytes(const RootArchive& root);

// Writes a root archive at path (inside the current root). 0 or -1.
int WriteRootArchive(const std::string& path, RootArchive& root, unsigned seed);

// Builds the installed system and a full patch in kPatchDir with the
// updater under test. volumeBytes and systemBytes size "/volume1" and
// "/dev/md0". Returns the bytes of the tar in the root archive. Throws on
// failure.
uint64_t PrepareFullUpdate(appliance::Appliance& app, const FullPatch& patch = {}, uint64_t volumeBytes = 96ull << 20,
                           uint64_t systemBytes = 64ull << 20);

// Fills the volume at mountPoint with a file of root's until about
// roomBytes are left free to other users (the room the staging judges).
// Throws on failure.
void LeaveRoomOnVolume(appliance::Appliance& app, const std::string& mountPoint, uint64_t roomBytes);

// The boot images of the previous system, as the boot partition holds them
// before the update (name -> content).
std::string PreviousBootFile(const std::string& name);

}  // namespace testsupport
