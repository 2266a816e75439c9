// A sample patch directory: boot images of realistic sizes with
// deterministic content, a "VERSION" record and a "checksum.ardo" written
// with the system's own checksum writer (the cksum numbers and the sampled
// signature of lib/cksum).
//
// The writer works on plain paths, so it serves a temporary directory of
// the test process as well as a directory inside the appliance (call it
// from Appliance::RunFn).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

struct SampleFile {
    std::string name;      // relative to the patch directory
    size_t size = 0;
    bool listed = true;    // has a line in "checksum.ardo"
};

struct SamplePatch {
    std::vector<SampleFile> files;
    unsigned seed = 1;     // another seed gives other content in every file
    bool trailer = true;   // end "checksum.ardo" with the "#Ardocksum" trailer
    std::string version;   // the "VERSION" text; empty: SamplePatchVersion()
    // Files the caller has already put into the directory that get a line
    // too, after the written ones (the real updater binary, an archive).
    std::vector<std::string> present = {};
};

// Sizes of the default images.
inline constexpr size_t kSampleKernelSize = 3 * 1024 * 1024 + 321;
inline constexpr size_t kSampleRamdiskSize = 5 * 1024 * 1024 + 77;

// The boot files a full patch carries: "zImage" (kernel-sized), "rd.gz"
// (ramdisk-sized), "grub_cksum.ardo", "hda1.tgz" and "updater". "VERSION"
// and "checksum.ardo" are always written. No "vender": its checksum line
// would name "vender", which the install's pattern "vendor" does not match.
SamplePatch DefaultBootPatch(unsigned seed = 1);

// A patch "VERSION" record that the version readers accept.
std::string SamplePatchVersion();
// The matching "/etc.defaults/VERSION" and "/etc.defaults/ardoinfo.conf" of
// an installed system of the same model.
std::string SampleSystemVersion();
std::string SampleSystemInfo();

// The content of a sample file: size bytes determined by name and seed.
// A "zImage" of at least 4 KiB starts with the header of an x86-64 bzImage
// and an "rd.gz" of at least 10 bytes with a gzip header, so that they pass
// for what they stand for where their format is checked (naos-patch create).
std::string SampleContent(const std::string& name, size_t size, unsigned seed);

// A real x86-64 ELF executable that exits with status 0, padded to size
// bytes (at least its own 129) with sample content named "program".
std::string SampleProgram(size_t size, unsigned seed);

// One "checksum.ardo" line for the file dir/name, listed as name, newline
// included; empty when it cannot be computed.
std::string SampleChecksumLine(const std::string& dir, const std::string& name);

// Creates dir (and its parents) and writes the files, "VERSION" and
// "checksum.ardo" (a line for every listed file and for "VERSION", in the
// order given, then the trailer). Returns 0, or -1 after printing the
// reason to standard error.
int WriteSamplePatch(const std::string& dir, const SamplePatch& patch);

}  // namespace testsupport
