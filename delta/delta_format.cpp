/*
 * Turns the fixed header and the table of base files of a delta into a DELTA_HEADER, and back into
 * bytes. Reading takes two steps: the fixed fields are checked first, so the table's sizes are
 * bounded before memory is set aside for it, then the table section is hashed, decompressed and
 * parsed. The table's hash and file count pass between the steps beside the struct. One entry
 * point reads from memory, the other from a descriptor, and both fill the caller's header only
 * after both steps succeed. The path rules are here too, and the table parser applies them to each
 * entry.
 */
#include "delta/delta_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sodium.h>
#include <zstd.h>

#include "delta/delta_bytes.h"

namespace {
// Eight chars without a closing NUL, so sizeof is the length both to compare and to write.
constexpr char kMagic[8] = {'N', 'A', 'O', 'S', 'D', 'L', 'T', '\n'};

// Top directories of settings, state and users' files.
constexpr const char* kUserTops[] = {"etc",  "var", "home", "root", "tmp",        "run", "mnt", "media",
                                     "srv",  "opt", ".ardo", "lost+found", "dev", "proc", "sys"};

// Without a slash, find gives npos and substr the whole path: "etc" and "etc/x" both give "etc".
std::string_view TopOf(std::string_view path) { return path.substr(0, path.find('/')); }

// The fixed header; the table is checked by ParseTable.
bool ParseFixed(std::string_view bytes, DELTA_HEADER* pHeader, AuthDigest* pTableHash, uint32_t* pCount,
                std::string* pReason) {
    if (bytes.size() < DELTA_HEADER_BYTES) {
        *pReason = "shorter than its header";
        return false;
    }
    // The reads follow the order DeltaHeaderBytes writes in: 8+4+4+2+2+4+8+32+4+4+8+8+8+32 = 128
    // bytes.
    DeltaBytes in(bytes.substr(0, DELTA_HEADER_BYTES));
    if (memcmp(in.Take(8).data(), kMagic, sizeof kMagic) != 0) {
        *pReason = "not a delta file";
        return false;
    }
    uint32_t version = in.U32();
    if (version != DELTA_FORMAT_VERSION) {
        *pReason = "unknown delta format version " + std::to_string(version);
        return false;
    }
    if (in.U32() != 0) {
        *pReason = "unknown flags";
        return false;
    }
    // Fields go to a local first, so a failed check leaves *pHeader as it was; *pCount and
    // *pTableHash may already be set by then.
    DELTA_HEADER h;
    h.baseMajor = in.U16();
    h.baseMinor = in.U16();
    h.baseBuild = in.U32();
    h.targetSize = in.U64();
    in.Digest(&h.targetHash);
    *pCount = in.U32();
    h.tableRawBytes = in.U32();
    h.tableBytes = in.U64();
    h.streamBytes = in.U64();
    h.patchBytes = in.U64();
    in.Digest(pTableHash);
    if (h.baseMajor > 9999 || h.baseMinor > 9999 || h.baseBuild == 0 || h.baseBuild > 99999999) {
        *pReason = "bad base version";
        return false;
    }
    if (h.targetSize == 0 || h.targetSize > DELTA_MAX_TARGET) {
        *pReason = "bad target size";
        return false;
    }
    // A zstd frame is never much larger than what it holds (the library's
    // bound is in its compressor, which the engine does not link).
    if (*pCount > DELTA_MAX_BASE_FILES || h.tableRawBytes > DELTA_MAX_TABLE_BYTES ||
        h.tableBytes > DELTA_MAX_TABLE_BYTES + DELTA_MAX_TABLE_BYTES / 128 + 1024) {
        *pReason = "base table too large";
        return false;
    }
    // Count, raw size and section size are zero together or not at all, so ParseTable can take an
    // empty section for a table without files.
    if ((*pCount == 0) != (h.tableBytes == 0) || (*pCount == 0) != (h.tableRawBytes == 0)) {
        *pReason = "a base table that does not hold its files";
        return false;
    }
    // Each section at most the whole target's worth (and then some): no
    // sum below can wrap.
    if (h.streamBytes == 0 || h.streamBytes > 2 * DELTA_MAX_TARGET || h.patchBytes > 2 * DELTA_MAX_TARGET) {
        *pReason = "bad section size";
        return false;
    }
    *pHeader = std::move(h);
    return true;
}

bool ParseTable(std::string_view section, uint32_t count, const AuthDigest& expected, DELTA_HEADER* pHeader,
                std::string* pReason) {
    // An empty section is hashed too: a delta without base files still carries the hash of zero
    // bytes.
    AuthDigest got = AuthHashBytes(section);
    if (sodium_memcmp(got.data(), expected.data(), got.size()) != 0) {
        *pReason = "base table does not match its hash";
        return false;
    }
    // One zstd frame of exactly the stated size, decompressed in one go into
    // a buffer of that size (no window of its own).
    std::string table(pHeader->tableRawBytes, '\0');
    if (!section.empty()) {
        // The first call measures one frame, so bytes after it make the sizes differ. Errors and
        // an unstated content size come back as huge values, which match neither of these bounded
        // sizes.
        if (ZSTD_findFrameCompressedSize(section.data(), section.size()) != section.size() ||
            ZSTD_getFrameContentSize(section.data(), section.size()) != pHeader->tableRawBytes) {
            *pReason = "base table is not one zstd frame of its stated size";
            return false;
        }
        size_t n = ZSTD_decompress(table.data(), table.size(), section.data(), section.size());
        if (ZSTD_isError(n) || n != table.size()) {
            *pReason = "base table does not decompress";
            return false;
        }
    }
    DeltaBytes in(table);
    std::vector<DELTA_BASE_FILE> bases;
    // ParseFixed has held count to DELTA_MAX_BASE_FILES, so this stays bounded even if the table
    // turns out shorter.
    bases.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        DELTA_BASE_FILE f;
        f.size = in.U64();
        std::string_view hash = in.Take(f.hash.size());
        // A short read is not reported here: the Failed check below covers all four reads of the
        // entry at once.
        if (!hash.empty()) memcpy(f.hash.data(), hash.data(), hash.size());
        uint16_t len = in.U16();
        std::string_view path = in.Take(len);
        if (in.Failed()) {
            *pReason = "base table ends inside file " + std::to_string(i);
            return false;
        }
        if (!DeltaIsReferablePath(path)) {
            *pReason = "base file " + std::to_string(i) + " has a path that may not be referenced";
            return false;
        }
        if (f.size == 0 || f.size > DELTA_MAX_TARGET) {
            *pReason = "base file " + std::to_string(i) + " has a bad size";
            return false;
        }
        f.path = path;
        bases.push_back(std::move(f));
    }
    if (!in.AtEnd()) {
        *pReason = "base table longer than its files";
        return false;
    }
    // Pointers are sorted, not the files, because commands name a base file by its index in the
    // table's order. Once sorted, equal paths are neighbours and one pass finds them.
    std::vector<const std::string*> sorted;
    sorted.reserve(bases.size());
    for (const DELTA_BASE_FILE& f : bases) sorted.push_back(&f.path);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return *a < *b; });
    for (size_t i = 1; i < sorted.size(); i++)
        if (*sorted[i - 1] == *sorted[i]) {
            *pReason = "base file " + *sorted[i] + " is listed twice";
            return false;
        }
    pHeader->bases = std::move(bases);
    return true;
}
}  // namespace

bool DeltaIsUserPath(std::string_view path) {
    std::string_view top = TopOf(path);
    for (const char* user : kUserTops)
        if (top == user) return true;
    // A prefix, unlike the whole names above: "volume1" matches here, while "etc.defaults" does
    // not match "etc".
    if (top.substr(0, 6) == "volume") return true;
    return path.substr(0, 10) == "usr/local/" || path == "usr/local";
}

bool DeltaIsReferablePath(std::string_view path) {
    if (path.empty() || path.size() > DELTA_MAX_PATH || path.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    // The bound is <= so that a trailing slash is caught: for "a/" start becomes 2, the size, and
    // one more round finds an empty part. A leading slash gives an empty first part, so absolute
    // paths fail as well.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return !DeltaIsUserPath(path);
}

std::string DeltaTableBytes(const std::vector<DELTA_BASE_FILE>& bases) {
    std::string out;
    for (const DELTA_BASE_FILE& f : bases) {
        DeltaPut64(out, f.size);
        out.append(reinterpret_cast<const char*>(f.hash.data()), f.hash.size());
        // Two bytes are enough for any path DeltaIsReferablePath accepts, at most 4095 bytes.
        DeltaPut16(out, static_cast<uint16_t>(f.path.size()));
        out += f.path;
    }
    return out;
}

// The file count comes from h.bases and the section's size and hash from table; h.tableBytes is
// not read. The raw table size and the stream and patch sizes must already be set in h, so the
// header is made after its sections.
std::string DeltaHeaderBytes(const DELTA_HEADER& h, std::string_view table) {
    std::string out(kMagic, sizeof kMagic);
    DeltaPut32(out, DELTA_FORMAT_VERSION);
    DeltaPut32(out, 0);
    DeltaPut16(out, static_cast<uint16_t>(h.baseMajor));
    DeltaPut16(out, static_cast<uint16_t>(h.baseMinor));
    DeltaPut32(out, h.baseBuild);
    DeltaPut64(out, h.targetSize);
    out.append(reinterpret_cast<const char*>(h.targetHash.data()), h.targetHash.size());
    DeltaPut32(out, static_cast<uint32_t>(h.bases.size()));
    DeltaPut32(out, h.tableRawBytes);
    DeltaPut64(out, table.size());
    DeltaPut64(out, h.streamBytes);
    DeltaPut64(out, h.patchBytes);
    AuthDigest tableHash = AuthHashBytes(table);
    out.append(reinterpret_cast<const char*>(tableHash.data()), tableHash.size());
    return out;
}

bool DeltaParseHeader(std::string_view bytes, DELTA_HEADER* pHeader, std::string* pReason) {
    DELTA_HEADER h;
    AuthDigest tableHash{};
    uint32_t count = 0;
    if (!ParseFixed(bytes, &h, &tableHash, &count, pReason)) return false;
    // Cannot wrap: ParseFixed has refused input shorter than the header. Bytes after the table are
    // not looked at.
    if (bytes.size() - DELTA_HEADER_BYTES < h.tableBytes) {
        *pReason = "shorter than its base table";
        return false;
    }
    if (!ParseTable(bytes.substr(DELTA_HEADER_BYTES, h.tableBytes), count, tableHash, &h, pReason)) return false;
    *pHeader = std::move(h);
    return true;
}

bool DeltaReadHeader(int fd, uint64_t fileBytes, DELTA_HEADER* pHeader, std::string* pReason) {
    std::string fixed(DELTA_HEADER_BYTES, '\0');
    if (fileBytes < DELTA_HEADER_BYTES || !DeltaReadAt(fd, fixed.data(), fixed.size(), 0)) {
        *pReason = fileBytes < DELTA_HEADER_BYTES ? "shorter than its header" : std::string("read: ") + strerror(errno);
        return false;
    }
    DELTA_HEADER h;
    AuthDigest tableHash{};
    uint32_t count = 0;
    if (!ParseFixed(fixed, &h, &tableHash, &count, pReason)) return false;
    // The bounds in ParseFixed keep this sum from wrapping. The match also ties tableBytes to the
    // real file before a buffer of that size is made.
    if (h.FileBytes() != fileBytes) {
        *pReason = "has " + std::to_string(fileBytes) + " bytes, its sections " + std::to_string(h.FileBytes());
        return false;
    }
    std::string table(static_cast<size_t>(h.tableBytes), '\0');
    if (!DeltaReadAt(fd, table.data(), table.size(), DELTA_HEADER_BYTES)) {
        *pReason = std::string("read: ") + strerror(errno);
        return false;
    }
    if (!ParseTable(table, count, tableHash, &h, pReason)) return false;
    *pHeader = std::move(h);
    return true;
}
