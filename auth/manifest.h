// auth/manifest: the patch manifest "patch.manifest", version 1: the model,
// version, build and rollback counter of a patch and one line per file of
// the patch directory (size, BLAKE2b-256, relative path), sorted by path.
// One spelling only: LF lines, one space between fields, bounded sizes.
//
//     naos-patch-manifest 1
//     hash blake2b-256
//     unique <model>
//     version <major>.<minor>
//     build <number>
//     counter <n>
//     file <size> <hash> <path>
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/file_hash.h"

inline constexpr char AUTH_MANIFEST_FILE[] = "patch.manifest";
inline constexpr size_t AUTH_MANIFEST_MAX_LINE = 4096;             // with its LF
inline constexpr size_t AUTH_MANIFEST_MAX_BYTES = 4 * 1024 * 1024;
inline constexpr size_t AUTH_MANIFEST_MAX_FILES = 65536;
inline constexpr size_t AUTH_UNIQUE_MAX = 128;

struct AUTH_MANIFEST_ENTRY {
    uint64_t size = 0;
    AuthDigest hash{};
    std::string path;  // relative, "/"-separated
};

struct AUTH_MANIFEST {
    std::string unique;   // the model
    std::string version;  // "<major>.<minor>", as written
    std::string build;    // as written
    uint64_t counter = 0;
    std::vector<AUTH_MANIFEST_ENTRY> files;  // sorted by path, byte order
};

// Whether path is a valid manifest path: components joined by "/", none
// empty, "." or "..", bytes 0x21..0x7E.
[[nodiscard]] bool AuthIsManifestPath(std::string_view path);

// Parses the manifest's exact bytes. False with a reason ("line N: ...")
// for anything but one valid manifest.
[[nodiscard]] bool AuthParseManifest(std::string_view text, AUTH_MANIFEST* pManifest, std::string* pReason);

// The manifest's bytes (files sorted here). False with a reason when a
// field could not be read back by AuthParseManifest.
[[nodiscard]] bool AuthWriteManifest(const AUTH_MANIFEST& manifest, std::string* pText, std::string* pReason);
