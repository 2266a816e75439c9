// delta/delta_format: the delta file "hda1.delta" of a delta patch, version
// 1: the new root archive's tar rebuilt from bytes it carries and from the
// installed system's own files. Shared by the engine (which applies it) and
// the maker's tool (which writes it). All integers are little-endian.
//
//   header, 128 bytes:
//     0   8  magic "NAOSDLT\n"
//     8   4  format version (1)
//     12  4  flags (0)
//     16  2  base major version     18  2  base minor version
//     20  4  base build number
//     24  8  target size: bytes of the tar
//     32 32  target hash: BLAKE2b-256 of the tar
//     64  4  base files (referenced installed files)
//     68  4  bytes of the base table once decompressed
//     72  8  bytes of the base table section
//     80  8  bytes of the command stream
//     88  8  bytes of the patch section
//     96 32  BLAKE2b-256 of the base table section
//   base table section: one zstd frame (none without base files) of, per
//     file in the order of first use: size (8), BLAKE2b-128 (16), path
//     length (2, 1..4095), path (relative to the installed root). The short
//     hash tells a changed file from the one the delta was made from; the
//     tar the delta builds is checked with the target's BLAKE2b-256.
//   command stream: one zstd frame whose content is a sequence of commands
//     'L' n (8)                      the next n bytes of this stream
//     'S' index (4)                  the whole content of base file index
//     'P' index (4) offset (8) length (4) out (4) frame (4)
//                                    the next frame (frame bytes) of the
//                                    patch section, decompressed with the
//                                    base file's bytes [offset, offset+length)
//                                    as its prefix, gives out bytes
//     'V' base (4, or 0xFFFFFFFF for none)
//         old regions (4), each: offset (8) compressed (4) plain (4)
//         new regions (4), each: view offset (8) plain (4) compressed (4)
//                                level (1) memory level (1)
//         view (8) file (8)      a file given as its inflated view: the
//                                next commands ('L' and 'W' only) give the
//                                view's bytes; each new region's plain
//                                bytes are deflated again (raw deflate,
//                                zlib at that level and memory level, a
//                                32 KiB window) into exactly its compressed
//                                bytes, the rest passes as it is: file
//                                bytes in all
//     'W' offset (8) length (4) out (4) frame (4)
//                                    inside a view: a patch whose prefix is
//                                    the base's view [offset, offset+length)
//                                    (its old regions inflated)
//     'E'                            the end: the output is the whole tar
//   patch section: the zstd frames of the 'P' and 'W' commands, in their
//   order.
// The file ends right after the patch section.
//
// The bounds keep one application's memory fixed whatever the archive's
// size: a patch reads at most DELTA_MAX_PATCH_BASE bytes of a base file and
// writes at most DELTA_MAX_PATCH_OUT (a larger file is patched in segments);
// the command stream's window is at most 2^DELTA_STREAM_WINDOW_LOG bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/blake2b.h"
#include "auth/file_hash.h"
#include "auth/manifest.h"

inline constexpr const char* DELTA_FILE_NAME = AUTH_DELTA_FILE;
inline constexpr uint32_t DELTA_FORMAT_VERSION = 1;
inline constexpr size_t DELTA_HEADER_BYTES = 128;

inline constexpr uint64_t DELTA_MAX_TARGET = 1ull << 40;        // 1 TiB of tar
inline constexpr uint32_t DELTA_MAX_BASE_FILES = 1u << 20;
inline constexpr uint32_t DELTA_MAX_TABLE_BYTES = 16u << 20;    // decompressed
inline constexpr size_t DELTA_BASE_HASH_BYTES = 16;
inline constexpr size_t DELTA_MAX_PATH = 4095;
inline constexpr uint32_t DELTA_MAX_PATCH_BASE = 32u << 20;
inline constexpr uint32_t DELTA_MAX_PATCH_OUT = 32u << 20;
inline constexpr int DELTA_STREAM_WINDOW_LOG = 24;               // 16 MiB
inline constexpr int DELTA_PATCH_WINDOW_LOG = 26;                // base and output of one patch

// Command codes of the command stream.
inline constexpr uint8_t DELTA_CMD_LITERAL = 'L';
inline constexpr uint8_t DELTA_CMD_SAME = 'S';
inline constexpr uint8_t DELTA_CMD_PATCH = 'P';
inline constexpr uint8_t DELTA_CMD_VIEW = 'V';
inline constexpr uint8_t DELTA_CMD_VIEW_PATCH = 'W';
inline constexpr uint8_t DELTA_CMD_END = 'E';
inline constexpr uint32_t DELTA_NO_BASE = 0xFFFFFFFFu;
inline constexpr uint32_t DELTA_MAX_VIEW_REGIONS = 1u << 18;
inline constexpr uint32_t DELTA_MAX_VIEW_PLAIN = 1u << 30;   // one region's plain bytes

// One deflate stream of a file given as its view. An old file's region
// lies at offset in the file; a new file's at offset in its view.
struct DELTA_VIEW_REGION {
    uint64_t offset = 0;
    uint32_t compressed = 0, plain = 0;
    uint8_t level = 0, memLevel = 0;   // a new file's: how zlib deflates it again
};

using DeltaBaseDigest = std::array<uint8_t, DELTA_BASE_HASH_BYTES>;

// The hash of a base file's content: BLAKE2b with a 16-byte output.
class DeltaBaseHasher {
public:
    DeltaBaseHasher() : state_(DELTA_BASE_HASH_BYTES) {}
    void Update(const void* pData, size_t cbData) { state_.Update(static_cast<const uint8_t*>(pData), cbData); }
    DeltaBaseDigest Final() {
        DeltaBaseDigest d{};
        state_.Final(d.data());
        return d;
    }

private:
    Blake2b state_;
};

inline DeltaBaseDigest DeltaBaseHash(std::string_view bytes) {
    DeltaBaseHasher h;
    h.Update(bytes.data(), bytes.size());
    return h.Final();
}

struct DELTA_BASE_FILE {
    std::string path;   // relative, "/"-separated
    uint64_t size = 0;
    DeltaBaseDigest hash{};
};

struct DELTA_HEADER {
    unsigned baseMajor = 0, baseMinor = 0;
    uint32_t baseBuild = 0;
    uint64_t targetSize = 0;
    AuthDigest targetHash{};
    std::vector<DELTA_BASE_FILE> bases;
    uint32_t tableRawBytes = 0;
    uint64_t tableBytes = 0, streamBytes = 0, patchBytes = 0;
    // Where the sections start in the file (derived).
    uint64_t StreamOffset() const { return DELTA_HEADER_BYTES + tableBytes; }
    uint64_t PatchOffset() const { return StreamOffset() + streamBytes; }
    uint64_t FileBytes() const { return PatchOffset() + patchBytes; }
};

// Whether path may be referenced: relative, components joined by "/", none
// empty, "." or "..", no NUL, at most DELTA_MAX_PATH bytes, and not under a
// directory that users or the running system change (DeltaIsUserPath).
[[nodiscard]] bool DeltaIsReferablePath(std::string_view path);

// Whether path lies where the appliance keeps settings and state, or where
// its users put their own files: such files differ between appliances, so
// no delta ever refers to them. "etc" (not "etc.defaults"), "var", "home",
// "root", "tmp", "run", "mnt", "media", "srv", "opt", "usr/local",
// ".ardo" (the recovery copy), "lost+found", "volume*" and the kernel's
// file systems "dev", "proc", "sys".
[[nodiscard]] bool DeltaIsUserPath(std::string_view path);

// The base table's bytes before compression.
std::string DeltaTableBytes(const std::vector<DELTA_BASE_FILE>& bases);

// The header's bytes for the base table section tableSection (its size and
// hash; the decompressed size is header.tableRawBytes).
std::string DeltaHeaderBytes(const DELTA_HEADER& header, std::string_view tableSection);

// Reads and checks the header and the base table of the delta file open on
// fd (of fileBytes bytes): magic, version, flags, bounds, sections that end
// exactly at the end of the file, the table's hash, valid referable paths
// that are not repeated. False with a reason otherwise.
[[nodiscard]] bool DeltaReadHeader(int fd, uint64_t fileBytes, DELTA_HEADER* pHeader, std::string* pReason);

// The same over bytes held in memory (the header and at least the table).
[[nodiscard]] bool DeltaParseHeader(std::string_view bytes, DELTA_HEADER* pHeader, std::string* pReason);
