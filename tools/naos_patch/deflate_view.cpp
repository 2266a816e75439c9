/*
 * Finds the deflate streams inside gzip files, ELF sections and zip archives, and builds a view of
 * the file with those streams inflated. The container parsers only propose candidates from header
 * fields; FindDeflateStreams accepts one after inflating it and, on request, after finding zlib
 * parameters that deflate it back to the same bytes. The resulting list is in file order without
 * overlaps, which InflatedView and NewRegions depend on when they walk it once from front to back.
 */
#include "tools/naos_patch/deflate_view.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace naospatch {
namespace {

// Reads a little-endian number of n bytes, at most 8, starting from the highest: the bytes 34 12
// give 0x1234. The caller must have checked that they lie inside the data.
uint64_t Le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
    return v;
}

// The plain bytes of a raw deflate stream that ends exactly at its last
// byte, or false.
bool Inflate(const uint8_t* p, size_t n, std::string* pPlain) {
    z_stream z{};
    // Negative window bits mean raw deflate without a zlib or gzip header; 15 allows the largest
    // window, 32 KiB.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    std::string out;
    char buf[65536];
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = static_cast<uInt>(n);
    int ret = Z_OK;
    while (ret == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        ret = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        // Stops a small stream from growing without bound. The test also overrides Z_STREAM_END,
        // so a stream that passes the limit in its last chunk is refused as well.
        if (out.size() > DELTA_MAX_VIEW_PLAIN) ret = Z_BUF_ERROR;
        if (ret == Z_OK && z.avail_in == 0 && z.avail_out != 0) ret = Z_BUF_ERROR;   // cut short
    }
    // Input left over after the end of the stream means that the candidate's length was wrong, so
    // it is refused. pPlain is changed only on success.
    bool ok = ret == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (ok) *pPlain = std::move(out);
    return ok;
}

// Whether zlib deflates plain back to exactly compressed at these
// parameters; the first differing chunk ends the try.
bool Gives(const std::string& plain, const uint8_t* compressed, size_t n, int level, int memLevel) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    uint8_t buf[16384];
    size_t at = 0;
    bool same = true;
    int ret = Z_OK;
    while (same && ret == Z_OK) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        // With Z_FINISH, deflate returns Z_OK while the buffer was too small for the rest, and
        // Z_STREAM_END once everything is out.
        ret = deflate(&z, Z_FINISH);
        size_t got = sizeof buf - z.avail_out;
        // The length is tested first, so memcmp never reads beyond the n compressed bytes when
        // zlib's output is longer.
        same = at + got <= n && memcmp(buf, compressed + at, got) == 0;
        at += got;
    }
    deflateEnd(&z);
    // Requiring at == n refuses an output that is shorter but agrees as far as it goes.
    return same && ret == Z_STREAM_END && at == n;
}

// The parameters that give the stream back, the usual ones first.
bool Reproduce(DeflateStream* pStream, const std::string& plain, const uint8_t* compressed) {
    // Each try may deflate the whole plain text, so the order decides the cost. The first match
    // wins, even if other parameters would give the same bytes.
    static constexpr std::pair<int, int> kTries[] = {{6, 8}, {9, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8},
                                                     {7, 8}, {8, 8}, {9, 9}, {6, 9}};
    for (auto [level, memLevel] : kTries)
        if (Gives(plain, compressed, pStream->length, level, memLevel)) {
            pStream->level = level;
            pStream->memLevel = memLevel;
            return true;
        }
    return false;
}

// A candidate stream at [offset, offset+length) with its key.
struct Candidate {
    // plainSize keeps UINT64_MAX for a size that is not known, and the size comparison is then
    // skipped.
    uint64_t offset, length;
    std::string key;
    uint64_t plainSize = UINT64_MAX;   // when the container states it
};

void GzipCandidates(const uint8_t* d, size_t n, std::vector<Candidate>* pOut) {
    // 18 bytes are the fixed header of 10 and the trailer of 8; the last header test is for method
    // 8, deflate.
    if (n < 18 || d[0] != 0x1f || d[1] != 0x8b || d[2] != 8) return;
    uint8_t flags = d[3];
    if (flags & 0xE0) return;
    size_t at = 10;
    if (flags & 4) {
        if (at + 2 > n) return;
        // The extra field is skipped by its own length. at may now lie beyond n, which the tests
        // below catch before anything is read there.
        at += 2 + Le(d + at, 2);
    }
    // The file name (8) and the comment (16) follow in this order, each ended by a zero byte.
    for (uint8_t bit : {uint8_t{8}, uint8_t{16}}) {
        if (!(flags & bit)) continue;
        const void* nul = at < n ? memchr(d + at, 0, n - at) : nullptr;
        if (!nul) return;
        at = static_cast<const uint8_t*>(nul) - d + 1;
    }
    if (flags & 2) at += 2;
    if (at + 8 >= n) return;
    // The trailer is a CRC and the plain size, 4 bytes each. With n = 100 and a bare header, the
    // stream starts at 10, is 82 long, and the size is read at 96. A file of several members fails
    // later, as its first stream ends too early.
    pOut->push_back({at, n - 8 - at, "", Le(d + n - 4, 4)});
}

void ElfCandidates(const uint8_t* d, size_t n, std::vector<Candidate>* pOut) {
    // Only 64-bit little-endian ELF files are taken; the field offsets below hold for no other
    // kind.
    if (n < 64 || memcmp(d, "\x7f" "ELF", 4) != 0 || d[4] != 2 || d[5] != 1) return;
    uint64_t shoff = Le(d + 0x28, 8);
    uint64_t shentsize = Le(d + 0x3A, 2), shnum = Le(d + 0x3C, 2), shstrndx = Le(d + 0x3E, 2);
    // shoff > n is tested before n - shoff is computed, so the subtraction cannot wrap; the checks
    // of off and size below follow the same pattern.
    if (shentsize != 64 || shnum == 0 || shstrndx >= shnum || shoff > n || shnum * 64 > n - shoff) return;
    const uint8_t* sh = d + shoff;
    uint64_t strOff = Le(sh + shstrndx * 64 + 24, 8), strSize = Le(sh + shstrndx * 64 + 32, 8);
    if (strOff > n || strSize > n - strOff) return;
    for (uint64_t i = 0; i < shnum; i++) {
        const uint8_t* s = sh + i * 64;
        uint32_t type = static_cast<uint32_t>(Le(s + 4, 4));
        uint64_t flags = Le(s + 8, 8), off = Le(s + 24, 8), size = Le(s + 32, 8), name = Le(s, 4);
        constexpr uint64_t kCompressed = 0x800;
        if (!(flags & kCompressed) || type == 8 /* SHT_NOBITS */ || off > n || size > n - off || size < 24 + 2 + 4)
            continue;
        // Elf64_Chdr: ELFCOMPRESS_ZLIB, then a zlib stream (2-byte head,
        // raw deflate, Adler-32).
        if (Le(d + off, 4) != 1 || (d[off + 24] & 0x0F) != 8 || ((d[off + 24] << 8 | d[off + 25]) % 31) != 0 ||
            (d[off + 25] & 0x20))
            continue;
        std::string key;
        // The name is bounded by the string table's end, so a table without a final zero byte is
        // not overrun.
        if (name < strSize) key.assign(reinterpret_cast<const char*>(d + strOff + name), strnlen(reinterpret_cast<const char*>(d + strOff + name), strSize - name));
        // Skips the 24-byte compression header and the 2-byte zlib head, and leaves out the
        // Adler-32: a section of 1000 bytes holds a stream of 970.
        pOut->push_back({off + 26, size - 26 - 4, key, Le(d + off + 8, 8)});
    }
}

void ZipCandidates(const uint8_t* d, size_t n, std::vector<Candidate>* pOut) {
    if (n < 22) return;
    // The end record, within the last 64 KiB and its own 22 bytes.
    size_t end = SIZE_MAX;
    // Searches backwards from the last possible place, so the record nearest the end wins. 65557
    // is the longest comment, 65535, plus the record's 22 bytes.
    for (size_t i = n - 22 + 1; i-- > (n > 65557 ? n - 65557 : 0);)
        if (memcmp(d + i, "PK\x05\x06", 4) == 0) {
            end = i;
            break;
        }
    if (end == SIZE_MAX) return;
    uint64_t entries = Le(d + end + 10, 2), cdSize = Le(d + end + 12, 4), cdOffset = Le(d + end + 16, 4);
    if (cdSize > end || cdOffset > end - cdSize) return;
    // The archive may sit behind a head of its own (a jmod's "JM\1\0").
    uint64_t base = end - cdSize - cdOffset;
    // With end = 1000, cdSize = 200 and cdOffset = 796, base is 4 and the directory starts at 800.
    // Local header offsets are shifted by the same base.
    uint64_t at = base + cdOffset;
    for (uint64_t e = 0; e < entries; e++) {
        if (at + 46 > end || memcmp(d + at, "PK\x01\x02", 4) != 0) return;
        uint64_t method = Le(d + at + 10, 2), csize = Le(d + at + 20, 4), usize = Le(d + at + 24, 4);
        uint64_t nameLen = Le(d + at + 28, 2), extra = Le(d + at + 30, 2), comment = Le(d + at + 32, 2);
        uint64_t local = base + Le(d + at + 42, 4);
        std::string name(reinterpret_cast<const char*>(d + at + 46), std::min<uint64_t>(nameLen, end - at - 46));
        // Moves on to the next entry before the tests, so that each continue below skips just this
        // one.
        at += 46 + nameLen + extra + comment;
        if (method != 8 || csize == 0xFFFFFFFF || local + 30 > n || memcmp(d + local, "PK\x03\x04", 4) != 0) continue;
        // The lengths come from the local header, since its extra field may differ in length from
        // the one in the central directory.
        uint64_t data = local + 30 + Le(d + local + 26, 2) + Le(d + local + 28, 2);
        if (data > n || csize > n - data) continue;
        pOut->push_back({data, csize, name, usize});
    }
}

}  // namespace

std::vector<DeflateStream> FindDeflateStreams(const uint8_t* data, size_t size, bool reproduce) {
    std::vector<Candidate> candidates;
    GzipCandidates(data, size, &candidates);
    if (candidates.empty()) ElfCandidates(data, size, &candidates);
    // Each format is tried only if the ones before gave no candidate, so an ELF file without
    // compressed sections can still be read as a zip with a head before it.
    if (candidates.empty()) ZipCandidates(data, size, &candidates);
    // Section tables and zip directories need not follow file order, but the overlap test below
    // needs ascending offsets.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.offset < b.offset; });
    std::vector<DeflateStream> out;
    uint64_t next = 0;
    std::string plain;
    for (const Candidate& c : candidates) {
        if (c.offset < next || c.length == 0 || c.length > UINT32_MAX) continue;   // overlapping or too large
        if (!Inflate(data + c.offset, static_cast<size_t>(c.length), &plain)) continue;
        // gzip records the size modulo 2^32, so only the low 32 bits are compared.
        if (c.plainSize != UINT64_MAX && (c.plainSize & 0xFFFFFFFFull) != (plain.size() & 0xFFFFFFFFull)) continue;
        DeflateStream s;
        s.offset = c.offset;
        s.length = static_cast<uint32_t>(c.length);
        s.plain = static_cast<uint32_t>(plain.size());
        s.key = c.key;
        // A stream that none of the parameters reproduce is left out, and its bytes stay
        // compressed in the view.
        if (reproduce && !Reproduce(&s, plain, data + c.offset)) continue;
        out.push_back(std::move(s));
        // Advanced only for accepted streams, so a refused candidate does not hide a good one that
        // overlaps it.
        next = c.offset + c.length;
    }
    return out;
}

// The list must come from the same data. Bytes between the streams are copied as they are; at is
// the position in the file, not in the view.
std::string InflatedView(const uint8_t* data, size_t size, const std::vector<DeflateStream>& streams) {
    std::string view;
    uint64_t at = 0;
    std::string plain;
    for (const DeflateStream& s : streams) {
        view.append(reinterpret_cast<const char*>(data + at), static_cast<size_t>(s.offset - at));
        if (Inflate(data + s.offset, s.length, &plain)) view += plain;
        at = s.offset + s.length;
    }
    view.append(reinterpret_cast<const char*>(data + at), static_cast<size_t>(size - at));
    return view;
}

// Offsets here are those of the file, and the two parameters stay 0.
std::vector<DELTA_VIEW_REGION> OldRegions(const std::vector<DeflateStream>& streams) {
    std::vector<DELTA_VIEW_REGION> out;
    for (const DeflateStream& s : streams) out.push_back({s.offset, s.length, s.plain, 0, 0});
    return out;
}

// Offsets here are those of the inflated view. A stream at 100 of length 50 that inflates to 200
// bytes moves the next one from 300 to 450. The shift is signed because a stream can be longer
// than its plain bytes.
std::vector<DELTA_VIEW_REGION> NewRegions(const std::vector<DeflateStream>& streams) {
    std::vector<DELTA_VIEW_REGION> out;
    int64_t shift = 0;   // view offset minus file offset so far
    for (const DeflateStream& s : streams) {
        out.push_back({static_cast<uint64_t>(static_cast<int64_t>(s.offset) + shift), s.length, s.plain,
                       static_cast<uint8_t>(s.level), static_cast<uint8_t>(s.memLevel)});
        shift += static_cast<int64_t>(s.plain) - static_cast<int64_t>(s.length);
    }
    return out;
}

}  // namespace naospatch
