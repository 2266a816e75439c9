// What a patch directory holds besides the copied inputs: the "VERSION"
// record the appliance reads, and the checksum files in the format of the
// system's own checker (lib/cksum), computed with its own routines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace naospatch {

struct PatchVersion {
    std::string model;              // "unique"
    unsigned major = 0, minor = 0;
    unsigned long build = 0;
    unsigned long buildPhase = 0;
    std::string productVersion;     // "MAJOR.MINOR" when empty
    // Extract sizes in kilobytes.
    uint64_t extractKB = 0, packageKB = 0, indexdbKB = 0, hdpackKB = 0;
};

// Checks the fields against what the appliance accepts (ToolError(kExitUsage)).
void CheckPatchVersion(const PatchVersion& v);

// The "VERSION" text.
std::string VersionText(const PatchVersion& v);

// A "checksum.ardo" text with a line for each name (a path relative to
// dir), in the order given, and the "#Ardocksum" trailer when asked. The
// sample offset of each file comes from its content (its BLAKE2b-256 hash
// modulo its size), so the same files give the same text.
std::string ChecksumText(const std::string& dir, const std::vector<std::string>& names, bool trailer);

// Kilobytes (rounded up) of a byte count.
inline uint64_t KiloBytes(uint64_t bytes) { return (bytes + 1023) / 1024; }

}  // namespace naospatch
