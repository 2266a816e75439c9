// auth/manifest: the patch manifest "patch.manifest": the model, version,
// build and rollback counter of a patch and one line per entry of the patch
// directory. One spelling only: LF lines, one space between fields, bounded
// sizes.
//
//     naos-patch-manifest 2
//     hash blake2b-256
//     unique <model>
//     version <major>.<minor>
//     build <number>
//     counter <n>
//     delta-base <major>.<minor> <build> <files>   a delta patch only: the
//     delta-target <size> <hash>                   system it applies to, the tar
//                                                  it rebuilds
//     dir <mode> <path>                   every directory, sorted by path
//     file <size> <hash> <mode> <path>    every file, sorted by path
//
// <mode> is the permission bits, 4 octal digits 0000..0777 (set-uid,
// set-gid and sticky are never listed). The two delta lines come together,
// exactly when "hda1.delta" is listed: the version and build of the
// installed system, the number of its files that the delta refers to, and
// the size and BLAKE2b-256 of the tar it rebuilds. Version 1, still read,
// has no dir lines, no delta lines and no modes ("file <size> <hash>
// <path>"); its directories are the ones that hold a listed file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/file_hash.h"

inline constexpr char AUTH_MANIFEST_FILE[] = "patch.manifest";
inline constexpr unsigned AUTH_MANIFEST_VERSION = 2;               // the one written by default
inline constexpr size_t AUTH_MANIFEST_MAX_LINE = 4096;             // with its LF
inline constexpr size_t AUTH_MANIFEST_MAX_BYTES = 4 * 1024 * 1024;
inline constexpr size_t AUTH_MANIFEST_MAX_FILES = 65536;           // dir and file lines together
inline constexpr size_t AUTH_UNIQUE_MAX = 128;
inline constexpr uint32_t AUTH_MANIFEST_MAX_MODE = 0777;

struct AUTH_MANIFEST_ENTRY {
    uint64_t size = 0;
    AuthDigest hash{};
    std::string path;   // relative, "/"-separated
    uint32_t mode = 0;  // permission bits (version 2; 0 in version 1)
};

struct AUTH_MANIFEST_DIR {
    std::string path;
    uint32_t mode = 0;
};

// The delta file of a delta patch.
inline constexpr char AUTH_DELTA_FILE[] = "hda1.delta";

struct AUTH_MANIFEST_DELTA {
    std::string baseVersion;   // "<major>.<minor>", as written
    std::string baseBuild;     // as written
    uint64_t baseFiles = 0;    // installed files it refers to
    uint64_t targetSize = 0;   // the tar it rebuilds
    AuthDigest targetHash{};
};

struct AUTH_MANIFEST {
    std::string unique;   // the model
    std::string version;  // "<major>.<minor>", as written
    std::string build;    // as written
    uint64_t counter = 0;
    std::vector<AUTH_MANIFEST_ENTRY> files;  // sorted by path, byte order
    unsigned manifestVersion = AUTH_MANIFEST_VERSION;  // 1 or 2
    std::vector<AUTH_MANIFEST_DIR> dirs;     // sorted by path (version 2; none in version 1)
    std::optional<AUTH_MANIFEST_DELTA> delta;  // a delta patch (version 2)
};

// Whether path is a valid manifest path: components joined by "/", none
// empty, "." or "..", bytes 0x21..0x7E.
[[nodiscard]] bool AuthIsManifestPath(std::string_view path);

// A mode as the manifest spells it: 4 octal digits (lower bits only).
std::string AuthModeText(uint32_t mode);

// The directory that holds path ("" at the top).
std::string_view AuthParentPath(std::string_view path);

// Parses the manifest's exact bytes. False with a reason ("line N: ...")
// for anything but one valid manifest. In version 2 every entry's parent
// directory is listed and no path is both a directory and a file.
[[nodiscard]] bool AuthParseManifest(std::string_view text, AUTH_MANIFEST* pManifest, std::string* pReason);

// The manifest's bytes in its manifestVersion (entries sorted here). False
// with a reason when a field could not be read back by AuthParseManifest.
[[nodiscard]] bool AuthWriteManifest(const AUTH_MANIFEST& manifest, std::string* pText, std::string* pReason);
