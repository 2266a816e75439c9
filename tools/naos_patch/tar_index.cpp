/*
 * Walks a tar from header to header with positioned reads and records where each member's headers
 * and content lie, without reading member content. Extension headers make no entry of their own:
 * the path or size they give is held until the next member header, which uses it and clears it. A
 * header that fails a check ends the walk quietly, and the entries gathered before it are still
 * returned; a failed read throws instead.
 */
#include "tools/naos_patch/tar_index.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "delta/delta_bytes.h"
#include "tools/naos_patch/cli.h"

namespace naospatch {
namespace {

constexpr uint64_t kBlock = 512;
// Extension data (long names, pax records) larger than this is not
// followed: the index stops there.
constexpr uint64_t kMaxExtension = 1 << 20;

// A numeric header field: octal digits between optional spaces and NULs,
// or GNU's base-256 (the high bit of the first byte set).
std::optional<uint64_t> Number(std::string_view field) {
    if (!field.empty() && (static_cast<uint8_t>(field[0]) & 0x80)) {
        if (static_cast<uint8_t>(field[0]) != 0x80) return std::nullopt;  // negative or too large
        uint64_t v = 0;
        for (size_t i = 1; i < field.size(); i++) {
            // A set top byte would be lost by the next shift, so a value that needs more than 64
            // bits is refused. Leading zero bytes pass.
            if (v >> 56) return std::nullopt;
            v = v << 8 | static_cast<uint8_t>(field[i]);
        }
        return v;
    }
    size_t i = 0;
    while (i < field.size() && field[i] == ' ') i++;
    uint64_t v = 0;
    bool digits = false;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; i++) {
        // Stopping at 2^60 keeps the result below 2^63, so the multiplication cannot wrap.
        if (v >> 60) return std::nullopt;
        v = v * 8 + static_cast<uint64_t>(field[i] - '0');
        digits = true;
    }
    for (; i < field.size(); i++)
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    // A blank field has no value, which is different from a stored zero.
    if (!digits) return std::nullopt;
    return v;
}

// A name may fill its field with no NUL; find then returns npos and substr takes the whole field.
std::string CString(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

bool ChecksumOk(const std::string& h) {
    std::optional<uint64_t> stored = Number(std::string_view(h).substr(148, 8));
    if (!stored) return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; i++) {
        // The checksum's own eight bytes count as spaces, as they did when the sum was made. Some
        // old tars summed signed chars, so both sums are accepted: byte 0xC3 adds 195 to one and
        // -61 to the other.
        unsigned char c = i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(h[i]);
        unsignedSum += c;
        signedSum += static_cast<signed char>(c);
    }
    return *stored == unsignedSum || static_cast<int64_t>(*stored) == signedSum;
}

std::string Normalized(std::string path) {
    for (;;) {
        // Removing one prefix can expose another, hence the loop: ".//./a" becomes "/./a", "./a",
        // then "a".
        if (path.rfind("./", 0) == 0) path.erase(0, 2);
        else if (!path.empty() && path[0] == '/') path.erase(0, 1);
        else break;
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// The "path" and "size" records of pax extended data; false for records
// that cannot be followed (sparse files) or a malformed one.
// *pSize is UINT64_MAX when no record gives one.
bool PaxRecords(std::string_view data, std::optional<std::string>* pPath, uint64_t* pSize) {
    // A repeated key keeps its last value. On false the outputs may already be set from earlier
    // records; IndexTar stops then and does not use them.
    while (!data.empty()) {
        size_t space = data.find(' ');
        if (space == std::string_view::npos || space == 0 || space > 20) return false;
        uint64_t len = 0;
        for (char c : data.substr(0, space)) {
            if (c < '0' || c > '9') return false;
            len = len * 10 + static_cast<uint64_t>(c - '0');
        }
        // The length counts its own digits, the space and the newline: "12 path=a/b\n" is 12 bytes
        // and leaves the 8 of "path=a/b". Requiring more than space + 1 keeps the subtraction
        // below from wrapping.
        if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') return false;
        std::string_view record = data.substr(space + 1, len - space - 2);
        data.remove_prefix(len);
        size_t eq = record.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key.rfind("GNU.sparse", 0) == 0) return false;
        if (key == "path") *pPath = std::string(value);
        if (key == "size") {
            uint64_t v = 0;
            // Nineteen digits fit in 64 bits, so the sum cannot overflow.
            if (value.empty() || value.size() > 19) return false;
            for (char c : value) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + static_cast<uint64_t>(c - '0');
            }
            if (v == UINT64_MAX) return false;
            *pSize = v;
        }
    }
    return true;
}

}  // namespace

TarIndex IndexTar(int fd, uint64_t size) {
    TarIndex index;
    std::string h(kBlock, '\0');
    uint64_t at = 0;
    // What extension headers said about the member that follows them.
    uint64_t memberStart = 0;
    std::optional<std::string> longName, paxPath;
    uint64_t paxSize = UINT64_MAX;   // none
    auto readAt = [&](void* p, size_t n, uint64_t off) {
        if (!DeltaReadAt(fd, p, n, off))
            throw ToolError(kExitInput, std::string("cannot read the tar: ") + (errno ? strerror(errno) : "it ends early"));
    };
    for (;;) {
        // Set before any break, so a stop after extension headers leaves end in front of them.
        index.end = memberStart;
        if (size - at < kBlock) break;
        readAt(h.data(), kBlock, at);
        if (h.find_first_not_of('\0') == std::string::npos) break;   // the end-of-archive blocks
        if (!ChecksumOk(h)) break;
        std::optional<uint64_t> stored = Number(std::string_view(h).substr(124, 12));
        if (!stored) break;
        char type = h[156];
        // A pax size describes the coming member only; an extension header in between keeps its
        // own.
        uint64_t contentSize = (type == 'x' || type == 'L' || type == 'K' || type == 'g') ? *stored : (paxSize != UINT64_MAX ? paxSize : *stored);
        uint64_t data = at + kBlock;
        // Comparing by subtraction avoids overflow, and the first test keeps that subtraction from
        // wrapping.
        if (contentSize > size || data > size - contentSize) break;
        // Content is padded to whole blocks: 513 bytes take 1024, 0 take none.
        uint64_t next = data + (contentSize + kBlock - 1) / kBlock * kBlock;
        if (next > size) break;
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            if (contentSize > kMaxExtension) break;
            std::string ext(static_cast<size_t>(contentSize), '\0');
            readAt(ext.data(), ext.size(), data);
            if (type == 'L') longName = CString(ext);
            if (type == 'x' && !PaxRecords(ext, &paxPath, &paxSize)) break;
            // Only at advances; memberStart stays at the first extension header and becomes the
            // member's header offset.
            at = next;
            continue;   // the member they describe comes next
        }
        if (type == 'S' || type == 'M' || type == 'V') break;
        TarIndexEntry m;
        m.header = memberStart;
        m.data = data;
        m.size = contentSize;
        m.type = type;
        m.regular = type == '0' || type == '\0' || type == '7';
        std::string name = CString(std::string_view(h).substr(0, 100));
        // POSIX ustar keeps a prefix; GNU's magic ("ustar  ") uses those bytes otherwise.
        if (h.compare(257, 6, std::string("ustar\0", 6)) == 0) {
            std::string prefix = CString(std::string_view(h).substr(345, 155));
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        // Order sets precedence: a pax path beats a GNU long name, which beats the header's own.
        if (longName) name = *longName;
        if (paxPath) name = *paxPath;
        m.path = Normalized(name);
        index.members.push_back(std::move(m));
        longName.reset();
        paxPath.reset();
        paxSize = UINT64_MAX;
        at = next;
        memberStart = next;
    }
    return index;
}

}  // namespace naospatch
