/*
 * Builds tar archives in memory as byte strings. The functions for the member kinds fill in a
 * TarEntry, which a test may alter before TarArchive turns it into bytes through TarMemberBytes
 * and TarHeader and adds the end blocks. No field is validated, so an odd value reaches the header
 * as given, cut only to its field's width.
 */
#include "support/tar_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace testsupport {
namespace {

constexpr size_t kBlock = 512;

// Width 8 gives seven digits, as "0000644" for 0644; the NUL comes from the zero-filled header. A
// number longer than its field loses its last digits in TarHeader.
std::string Octal(unsigned long long v, int width) {
    char buf[32];
    snprintf(buf, sizeof buf, "%0*llo", width - 1, v);
    return buf;
}

TarEntry Entry(const std::string& name, char type, unsigned mode) {
    TarEntry e;
    e.name = name;
    e.type = type;
    e.mode = mode;
    return e;
}

}  // namespace

TarEntry TarFile(const std::string& name, const std::string& data) {
    TarEntry e = Entry(name, '0', 0644);
    e.data = data;
    return e;
}

TarEntry TarDir(const std::string& name) { return Entry(name, '5', 0755); }

TarEntry TarHardLink(const std::string& name, const std::string& target) {
    TarEntry e = Entry(name, '1', 0644);
    e.link = target;
    return e;
}

TarEntry TarSymlink(const std::string& name, const std::string& target) {
    TarEntry e = Entry(name, '2', 0777);
    e.link = target;
    return e;
}

TarEntry TarNode(const std::string& name, char type) { return Entry(name, type, 0600); }

TarEntry TarLongName(const std::string& name) {
    TarEntry e = Entry("././@LongLink", 'L', 0644);
    e.data = name + '\0';
    e.gnu = true;
    return e;
}

TarEntry TarPax(const std::string& key, const std::string& value) {
    TarEntry e = Entry("PaxHeaders/member", 'x', 0644);
    e.data = PaxRecord(key, value);
    return e;
}

std::string TarHeader(const TarEntry& e) {
    std::string h(kBlock, '\0');
    auto put = [&h](size_t off, const std::string& s, size_t width) { memcpy(&h[off], s.data(), std::min(s.size(), width)); };
    put(0, e.name, 100);
    put(100, Octal(e.mode, 8), 8);
    put(108, Octal(e.uid, 8), 8);
    put(116, Octal(e.gid, 8), 8);
    put(124, Octal(e.size.value_or(e.data.size()), 12), 12);
    put(136, Octal(e.mtime, 12), 12);
    // The checksum is taken with its own field read as eight spaces, so they must be there before
    // the sum.
    put(148, "        ", 8);
    h[156] = e.type;
    put(157, e.link, 100);
    // The literal is split because "\000" would be read as one octal escape.
    put(257, e.gnu ? std::string("ustar  ", 8) : std::string("ustar\0" "00", 8), 8);
    put(265, e.uname, 32);
    put(297, e.gname, 32);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[8];
    snprintf(chk, sizeof chk, "%06o", sum);
    memcpy(&h[148], chk, 7);   // six digits and a NUL, the space stays
    return h;
}

std::string TarMemberBytes(const TarEntry& e) {
    std::string bytes = TarHeader(e) + e.data;
    // Rounds up to whole blocks: one data byte gives 513, which becomes 1024; without data the 512
    // stay.
    bytes.resize((bytes.size() + kBlock - 1) / kBlock * kBlock, '\0');
    return bytes;
}

std::string TarEnd() { return std::string(2 * kBlock, '\0'); }

std::string TarArchive(const std::vector<TarEntry>& entries) {
    std::string bytes;
    for (const TarEntry& e : entries) bytes += TarMemberBytes(e);
    return bytes + TarEnd();
}

// For key "path" and value "ab" the body has 9 bytes. A length of 10 fails, as 2 digits and 9
// bytes make 11, so the record starts with "11".
std::string PaxRecord(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits.
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) length++;
    return std::to_string(length) + body;
}

}  // namespace testsupport
