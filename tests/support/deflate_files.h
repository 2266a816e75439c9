// Files that hold deflate streams, made with zlib as their producers make
// them: a gzip file, a ZIP archive of deflated entries (with an optional
// head before it, as a jmod has), and a 64-bit ELF file with zlib
// compressed sections (SHF_COMPRESSED).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Raw deflate (or a zlib stream, with its head and Adler-32) of plain.
inline std::string DeflateBytes(const std::string& plain, int level, bool zlibWrapped = false,
                                int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, zlibWrapped ? 15 : -15, 8, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, plain.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline void PutLe(std::string& s, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++, v >>= 8) s += static_cast<char>(v & 0xFF);
}

inline std::string GzipBytes(const std::string& plain, int level = 9) {
    std::string s = std::string("\x1f\x8b\x08\x08\0\0\0\0\x02\x03", 10) + "name" + std::string(1, '\0');
    s += DeflateBytes(plain, level);
    PutLe(s, crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())), 4);
    PutLe(s, plain.size(), 4);
    return s;
}

// A ZIP archive of deflated entries (name, plain) behind head.
inline std::string ZipBytes(const std::vector<std::pair<std::string, std::string>>& entries, int level = 6,
                            const std::string& head = "") {
    std::string zip, central;
    for (const auto& [name, plain] : entries) {
        std::string data = DeflateBytes(plain, level);
        uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
        uint64_t local = zip.size();
        zip += "PK\x03\x04";
        PutLe(zip, 20, 2); PutLe(zip, 0, 2); PutLe(zip, 8, 2); PutLe(zip, 0, 4);
        PutLe(zip, crc, 4); PutLe(zip, data.size(), 4); PutLe(zip, plain.size(), 4);
        PutLe(zip, name.size(), 2); PutLe(zip, 0, 2);
        zip += name + data;
        central += "PK\x01\x02";
        PutLe(central, 20, 2); PutLe(central, 20, 2); PutLe(central, 0, 2); PutLe(central, 8, 2); PutLe(central, 0, 4);
        PutLe(central, crc, 4); PutLe(central, data.size(), 4); PutLe(central, plain.size(), 4);
        PutLe(central, name.size(), 2); PutLe(central, 0, 2); PutLe(central, 0, 2); PutLe(central, 0, 2);
        PutLe(central, 0, 2); PutLe(central, 0, 4); PutLe(central, local, 4);
        central += name;
    }
    uint64_t cdOffset = zip.size();
    zip += central + "PK\x05\x06";
    PutLe(zip, 0, 2); PutLe(zip, 0, 2); PutLe(zip, entries.size(), 2); PutLe(zip, entries.size(), 2);
    PutLe(zip, central.size(), 4); PutLe(zip, cdOffset, 4); PutLe(zip, 0, 2);
    return head + zip;
}

// A 64-bit little-endian ELF file of sections (name, plain): each one
// zlib-compressed (Elf64_Chdr, then the zlib stream) as SHF_COMPRESSED,
// and a section name table.
inline std::string ElfBytes(const std::vector<std::pair<std::string, std::string>>& sections) {
    std::string names(1, '\0'), body;
    std::vector<std::pair<uint64_t, uint64_t>> placed;   // offset, size in the file
    std::vector<uint32_t> nameAt;
    for (const auto& [name, plain] : sections) {
        nameAt.push_back(static_cast<uint32_t>(names.size()));
        names += name + std::string(1, '\0');
        std::string chdr;
        PutLe(chdr, 1, 4); PutLe(chdr, 0, 4); PutLe(chdr, plain.size(), 8); PutLe(chdr, 1, 8);
        std::string data = chdr + DeflateBytes(plain, 6, true);
        placed.push_back({64 + body.size(), data.size()});
        body += data;
    }
    uint32_t shstrName = static_cast<uint32_t>(names.size());
    names += ".shstrtab" + std::string(1, '\0');
    uint64_t namesAt = 64 + body.size();
    body += names;
    uint64_t shoff = 64 + body.size();
    std::string e = "\x7f" "ELF";
    e += std::string("\x02\x01\x01", 3) + std::string(9, '\0');
    PutLe(e, 1, 2); PutLe(e, 62, 2); PutLe(e, 1, 4); PutLe(e, 0, 8); PutLe(e, 0, 8); PutLe(e, shoff, 8);
    PutLe(e, 0, 4); PutLe(e, 64, 2); PutLe(e, 0, 2); PutLe(e, 0, 2); PutLe(e, 64, 2);
    PutLe(e, sections.size() + 2, 2); PutLe(e, sections.size() + 1, 2);
    std::string sh(64, '\0');   // the null section
    auto header = [&](uint32_t name, uint32_t type, uint64_t flags, uint64_t off, uint64_t size) {
        PutLe(sh, name, 4); PutLe(sh, type, 4); PutLe(sh, flags, 8); PutLe(sh, 0, 8); PutLe(sh, off, 8);
        PutLe(sh, size, 8); PutLe(sh, 0, 4); PutLe(sh, 0, 4); PutLe(sh, 1, 8); PutLe(sh, 0, 8);
    };
    for (size_t i = 0; i < sections.size(); i++) header(nameAt[i], 1 /* PROGBITS */, 0x800, placed[i].first, placed[i].second);
    header(shstrName, 3 /* STRTAB */, 0, namesAt, names.size());
    return e + body + sh;
}

// Text that compresses: numbered lines.
inline std::string TextLines(const std::string& word, size_t bytes) {
    std::string t;
    for (unsigned i = 0; t.size() < bytes; i++) t += word + " " + std::to_string(i * 2654435761u % 100000) + "\n";
    return t;
}

}  // namespace testsupport
