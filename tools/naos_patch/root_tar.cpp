/*
 * Walks a tar header by header and refuses input that is malformed or that breaks the rules for a
 * root file system. TarReader works on a regular file or a pipe: Next folds long-name and pax
 * headers into the member they belong to, and the member's contents are either fetched with Data
 * or passed over by the following Next. RootTarCheck judges each member against those before it,
 * so members must be added in archive order. CheckRootTar joins the two for a whole tar file. A
 * refusal is a ToolError(kExitInput) that names the input.
 */
#include "tools/naos_patch/root_tar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/naos_patch/cli.h"

namespace naospatch {
namespace {

constexpr size_t kBlock = 512;
// GNU long names and pax headers: far more than any path, bounded.
constexpr uint64_t kMaxHeaderData = 1 << 20;

// Rounds up to whole blocks, as a tar stores contents: 0 stays 0, 1 and 512 give 512, 513 gives
// 1024.
uint64_t Padded(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

bool AllZero(const char* p, size_t n) {
    return std::all_of(p, p + n, [](char c) { return c == 0; });
}

// A text field that fills its width has no NUL, hence the bounded length: a 100-byte name comes
// back whole.
std::string Field(const char* h, size_t at, size_t width) { return std::string(h + at, strnlen(h + at, width)); }

// A numeric header field: octal digits (leading spaces, ended by a space or
// NUL) or GNU's base-256 form (first byte 0x80, then big-endian).
bool Number(const char* h, size_t at, size_t width, uint64_t* pValue) {
    const auto* f = reinterpret_cast<const unsigned char*>(h + at);
    uint64_t v = 0;
    if (f[0] & 0x80) {
        if (f[0] != 0x80) return false;   // negative, or beyond 64 bits
        for (size_t i = 1; i < width; i++) {
            // Tested before each shift, so that no set bit is pushed out of the 64. In the 12-byte
            // size field 11 bytes follow the marker, so the first three of them must be zero.
            if (v >> 56) return false;
            v = (v << 8) | f[i];
        }
        *pValue = v;
        return true;
    }
    size_t i = 0;
    while (i < width && f[i] == ' ') i++;
    for (; i < width && f[i] >= '0' && f[i] <= '7'; i++) {
        // The next digit needs three free bits at the top; otherwise the multiplication would wrap
        // to a small value.
        if (v >> 61) return false;
        v = v * 8 + (f[i] - '0');
    }
    // Digits may fill the whole field; if they stop earlier, a space or NUL must follow, so "0648"
    // is refused at the 8. A field with no digits at all counts as 0.
    if (i < width && f[i] != ' ' && f[i] != 0) return false;
    *pValue = v;
    return true;
}

bool ChecksumMatches(const char* h) {
    uint64_t stored = 0;
    if (!Number(h, 148, 8, &stored)) return false;
    // Over the header with the checksum field taken as spaces, the bytes
    // unsigned (the standard) or signed (some old writers).
    uint64_t unsignedSum = 8 * ' ';
    int64_t signedSum = 8 * ' ';
    for (size_t i = 0; i < kBlock; i++) {
        if (i >= 148 && i < 156) continue;
        unsignedSum += static_cast<unsigned char>(h[i]);
        signedSum += static_cast<signed char>(h[i]);
    }
    return stored == unsignedSum || static_cast<int64_t>(stored) == signedSum;
}

// The name of a member as the rules see it: relative, no empty or ".."
// component; "." components dropped; a directory's one trailing "/" too.
// Refusals read "<who> <rule>".
std::string Normalise(std::string name, bool directory, const std::string& who) {
    auto refuse = [&](const char* rule) { throw ToolError(kExitInput, who + " " + rule); };
    if (name.empty()) refuse("has an empty name");
    if (name[0] == '/') refuse("has an absolute name (a member's name is relative to the root)");
    // Only one slash is dropped: "etc/" becomes "etc", while "etc//" still ends in an empty
    // component and is refused below.
    if (directory && name.size() > 1 && name.back() == '/') name.pop_back();
    std::string out;
    size_t begin = 0;
    for (;;) {
        size_t end = name.find('/', begin);
        std::string part = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (part.empty()) refuse("has an empty component (\"//\" or a trailing \"/\")");
        if (part == "..") refuse("has a \"..\" component");
        // "./etc/./passwd" becomes "etc/passwd". A name of "." alone leaves out empty, which is
        // how the top directory is written from here on.
        if (part != ".") out += (out.empty() ? "" : "/") + part;
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return out;
}

}  // namespace

// A descriptor that is not a regular file, or whose fstat fails, is read as a stream: strictly
// forward, with its size unknown.
TarReader::TarReader(int fd, std::string what) : fd_(fd), what_(std::move(what)) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        seekable_ = true;
        fileSize_ = static_cast<uint64_t>(st.st_size);
    }
}

// Reads n bytes or throws; an end of input before that is an error. offset_ moves only once all n
// bytes are there, so until then offset_ + got is the position for pread and for the messages.
void TarReader::ReadExact(char* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        CheckInterrupted();
        // pread leaves the descriptor's own position alone, so whoever reads the file after the
        // check still starts where it stood.
        ssize_t r = seekable_ ? pread(fd_, data + got, n - got, static_cast<off_t>(offset_ + got)) : read(fd_, data + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw ToolError(kExitInput, what_ + ": cannot read: " + std::strerror(errno));
        if (r == 0) throw ToolError(kExitInput, what_ + ": not a tar: it ends inside a member (at byte " + std::to_string(offset_ + got) + ")");
        got += static_cast<size_t>(r);
    }
    offset_ += n;
}

// False means that the input ended exactly on a block boundary; a partial block throws. Whether an
// end is allowed at that point is for Next to decide.
bool TarReader::Block(char* block) {
    if (seekable_ && offset_ == fileSize_) return false;
    if (seekable_ && fileSize_ - offset_ < kBlock)
        throw ToolError(kExitInput, what_ + ": not a tar: not a whole number of 512-byte blocks");
    if (seekable_) {
        ReadExact(block, kBlock);
        return true;
    }
    size_t got = 0;
    while (got < kBlock) {
        ssize_t r = read(fd_, block + got, kBlock - got);
        if (r < 0 && errno == EINTR) {
            CheckInterrupted();
            continue;
        }
        if (r < 0) throw ToolError(kExitInput, what_ + ": cannot read: " + std::strerror(errno));
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    if (got == 0) return false;
    if (got < kBlock) throw ToolError(kExitInput, what_ + ": not a tar: not a whole number of 512-byte blocks");
    offset_ += kBlock;
    return true;
}

void TarReader::Skip(uint64_t n) {
    if (seekable_) {
        // Compared with what is left rather than by adding to offset_, since a huge n from a
        // header could make the sum wrap.
        if (n > fileSize_ - offset_)
            throw ToolError(kExitInput, what_ + ": not a tar: it ends inside a member (at byte " + std::to_string(fileSize_) + ")");
        offset_ += n;
        return;
    }
    // A pipe cannot seek, so the bytes are read and dropped.
    char buf[65536];
    while (n > 0) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
        ReadExact(buf, step);
        n -= step;
    }
}

// Takes the padding along with the data, so that the next Block starts at a header: for 600 bytes
// it skips 424 more, up to 1024. The limit is tested before the memory is allocated.
std::string TarReader::ReadLong(uint64_t size) {
    if (size > kMaxHeaderData) throw ToolError(kExitInput, what_ + ": a long-name or pax header of " + std::to_string(size) + " bytes");
    std::string data(static_cast<size_t>(size), '\0');
    ReadExact(data.data(), data.size());
    Skip(Padded(size) - size);
    return data;
}

// Returns the current member's contents. Call it at most once for a member, after Next returned
// true: it consumes the data and padding and clears pending_, so that the following Next does not
// skip them again.
std::string TarReader::Data(size_t maxBytes) {
    if (dataSize_ > maxBytes)
        throw ToolError(kExitInput, what_ + ": a member of " + std::to_string(dataSize_) + " bytes where at most " +
                                        std::to_string(maxBytes) + " are read");
    std::string data(static_cast<size_t>(dataSize_), '\0');
    ReadExact(data.data(), data.size());
    Skip(pending_ - dataSize_);
    pending_ = 0;
    return data;
}

// For "12 path=a/b\n" the space is at 2 and the "=" at 7, which gives the key "path" and the
// 3-byte value "a/b"; the next record starts at 12. A key that comes again replaces the earlier
// value.
void TarReader::ParsePax(const std::string& text, std::map<std::string, std::string>* pKeys) {
    // Records "<length> <key>=<value>\n", the length counting the record.
    size_t at = 0;
    while (at < text.size()) {
        size_t space = text.find(' ', at);
        uint64_t length = 0;
        // Seven digits are enough for the largest header ReadLong accepts (1048576 bytes) and keep
        // length far from overflowing.
        bool ok = space != std::string::npos && space > at && space - at <= 7;
        for (size_t i = at; ok && i < space; i++) {
            ok = text[i] >= '0' && text[i] <= '9';
            length = length * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        size_t eq = ok ? text.find('=', space) : std::string::npos;
        // The order matters: length is known to reach past the space and to end inside the text
        // before its last byte is looked at. A missing "=" is npos and fails the last test, as
        // does one that belongs to a later record.
        ok = ok && length > space - at && at + length <= text.size() && text[at + length - 1] == '\n' && eq < at + length;
        if (!ok) throw ToolError(kExitInput, what_ + ": a malformed pax extended header (at byte " + std::to_string(offset_) + ")");
        std::string key = text.substr(space + 1, eq - space - 1);
        if (key.rfind("GNU.sparse.", 0) == 0) throw ToolError(kExitInput, what_ + ": a sparse member (not supported; make the tar without --sparse)");
        (*pKeys)[key] = text.substr(eq + 1, at + length - 1 - eq - 1);
        at += length;
    }
}

// Loops over extended headers until a real member header comes, then fills *pMember and returns
// true; false means a proper end of the archive. Long names and the pax keys of type 'x' live in
// this call and so apply to one member, while those of type 'g' stay in global_ for all later
// ones.
bool TarReader::Next(TarMemberHeader* pMember) {
    // Passes over whatever the caller left unread of the previous member.
    Skip(pending_);
    pending_ = 0;
    std::string longName, longLink;
    bool haveLongName = false, haveLongLink = false;
    std::map<std::string, std::string> local;
    char h[kBlock];
    for (;;) {
        uint64_t at = offset_;
        if (!Block(h)) throw ToolError(kExitInput, what_ + ": not a tar: it ends without the two zero blocks of its end");
        if (AllZero(h, kBlock)) {
            if (!Block(h) || !AllZero(h, kBlock)) throw ToolError(kExitInput, what_ + ": not a tar: a lone zero block at byte " + std::to_string(at));
            if (haveLongName || haveLongLink || !local.empty())
                throw ToolError(kExitInput, what_ + ": not a tar: an extended header without its member at its end");
            // Reads on to the end of the input, since tars are commonly padded with further zero
            // blocks. On a pipe this also lets the writer finish normally, which
            // FindRootTrustStore needs when it checks the exit status of xz.
            while (Block(h))
                if (!AllZero(h, kBlock)) throw ToolError(kExitInput, what_ + ": bytes after the end of the archive (at byte " + std::to_string(offset_ - kBlock) + ")");
            return false;
        }
        const std::string where = " (the header at byte " + std::to_string(at) + ")";
        if (!ChecksumMatches(h)) throw ToolError(kExitInput, what_ + ": not a tar: a header checksum does not match" + where);
        // The literal is split because "\000" would be read as a single octal escape.
        bool posix = memcmp(h + 257, "ustar\0" "00", 8) == 0, gnu = memcmp(h + 257, "ustar  \0", 8) == 0;
        if (!posix && !gnu) throw ToolError(kExitInput, what_ + ": not a tar: no ustar or GNU header magic" + where);
        uint64_t size = 0;
        if (!Number(h, 124, 12, &size)) throw ToolError(kExitInput, what_ + ": not a tar: a malformed size field" + where);
        char type = h[156];
        if (type == 'L' || type == 'K') {
            std::string text = ReadLong(size);
            (type == 'L' ? longName : longLink) = text.substr(0, strnlen(text.data(), text.size()));
            (type == 'L' ? haveLongName : haveLongLink) = true;
            continue;
        }
        if (type == 'x' || type == 'g') {
            ParsePax(ReadLong(size), type == 'x' ? &local : &global_);
            continue;
        }
        TarMemberHeader m;
        // NUL is the old mark of a regular file and '7' a contiguous file; both are handled as '0'
        // from here on.
        m.type = type == '\0' || type == '7' ? '0' : type;
        if (std::string("0123456").find(m.type) == std::string::npos)
            throw ToolError(kExitInput, what_ + ": a member of type '" + std::string(1, type) + "', which a root archive does not hold" + where);
        std::string raw = Field(h, 0, 100);
        // Only the POSIX form has a name prefix here; GNU headers use these bytes for other
        // fields.
        if (posix && h[345] != 0) raw = Field(h, 345, 155) + "/" + raw;
        if (haveLongName) raw = longName;
        std::string link = haveLongLink ? longLink : Field(h, 157, 100);
        uint64_t mode = 0;
        if (!Number(h, 100, 8, &mode) || !Number(h, 108, 8, &m.uid) || !Number(h, 116, 8, &m.gid))
            throw ToolError(kExitInput, what_ + ": not a tar: a malformed mode or owner field" + where);
        // Keeps the permission, setuid, setgid and sticky bits; some writers store file type bits
        // above them.
        m.mode = static_cast<unsigned>(mode & 07777);
        m.uname = Field(h, 265, 32);
        m.gname = Field(h, 297, 32);
        // Extended headers override the fields: the global ones, then the
        // member's own.
        for (const auto* keys : {&global_, &local}) {
            for (const auto& [key, value] : *keys) {
                // Turns a refusal by ParseNumber into an error of the input that tells the
                // header's position.
                auto number = [&](uint64_t* p) {
                    try {
                        *p = ParseNumber(value, UINT64_MAX, key);
                    } catch (const ToolError&) {
                        throw ToolError(kExitInput, what_ + ": a pax " + key + " that is not a number" + where);
                    }
                };
                if (key == "path") raw = value;
                else if (key == "linkpath") link = value;
                else if (key == "size") number(&size);
                else if (key == "uid") number(&m.uid);
                else if (key == "gid") number(&m.gid);
                else if (key == "uname") m.uname = value;
                else if (key == "gname") m.gname = value;
            }
        }
        m.name = Normalise(raw, m.type == '5', what_ + ": member \"" + raw + "\"");
        if (m.name.empty() && m.type != '5') throw ToolError(kExitInput, what_ + ": member \"" + raw + "\" names the top directory but is not one");
        // A hard link names another member, so its target takes the same form as m.name and can be
        // looked up in RootTarCheck. A symbolic link's target is free text, which may be absolute
        // or hold "..", and stays as it is.
        if (m.type == '1') m.linkName = Normalise(link, false, what_ + ": member \"" + raw + "\" links to \"" + link + "\", which");
        else m.linkName = link;
        if (m.type == '2' && link.empty()) throw ToolError(kExitInput, what_ + ": member \"" + raw + "\" is a symbolic link to nothing");
        m.size = size;
        // Set after the pax keys were applied, because a pax size replaces the header's and
        // decides where the next header lies.
        dataSize_ = size;
        pending_ = Padded(size);
        *pMember = std::move(m);
        return true;
    }
}

void RootTarCheck::Add(const TarMemberHeader& m, const std::string& what) {
    const std::string member = what + ": member \"" + (m.name.empty() ? "." : m.name) + "\" ";
    if ((m.type == '3' || m.type == '4' || m.type == '6') && !rules_.allowSpecial)
        throw ToolError(kExitInput, member + "is a " + (m.type == '6' ? "FIFO" : "device") +
                                        " (a root archive holds none unless --allow-special is given)");
    // A missing owner name is accepted, as the numbers then speak alone.
    bool rootName = (m.uname.empty() || m.uname == "root") && (m.gname.empty() || m.gname == "root");
    if (!rules_.keepOwners && (m.uid != 0 || m.gid != 0 || !rootName))
        throw ToolError(kExitInput, member + "belongs to " + std::to_string(m.uid) + ":" + std::to_string(m.gid) +
                                        (m.uname.empty() && m.gname.empty() ? "" : " (" + m.uname + ":" + m.gname + ")") +
                                        ", not to root 0:0 (--keep-owners keeps the owners of the archive)");
    // Tries each directory above the member: for "a/b/c" first "a", then "a/b". Unpacking through
    // a link would put the file somewhere other than its name says.
    for (size_t slash = m.name.find('/'); slash != std::string::npos; slash = m.name.find('/', slash + 1))
        if (symlinks_.count(m.name.substr(0, slash)))
            throw ToolError(kExitInput, member + "lies under the symbolic link \"" + m.name.substr(0, slash) + "\" of the archive");
    if (m.type == '1') {
        // The target must already be there when the link is unpacked, so only earlier members
        // count.
        auto target = members_.find(m.linkName);
        if (target == members_.end() || target->second == '5')
            throw ToolError(kExitInput, member + "is a hard link to \"" + m.linkName +
                                            "\", which is not an earlier member (a file, link or special file)");
    }
    if (m.type == '2') {
        if (m.name.empty()) throw ToolError(kExitInput, member + "makes the top a symbolic link");
        // The names are sorted, so the first one not below "a/" shows whether anything lies under
        // "a": with "a-b" and "a/x" present, it is "a/x".
        auto after = members_.lower_bound(m.name + "/");
        if (after != members_.end() && after->first.compare(0, m.name.size() + 1, m.name + "/") == 0)
            throw ToolError(kExitInput, member + "is a symbolic link over the directory of the earlier member \"" + after->first + "\"");
        symlinks_.insert(m.name);
    }
    // For a repeated name the latest type counts.
    members_[m.name] = m.type;
}

void CheckRootTar(int fd, const std::string& what, const RootTarRules& rules) {
    TarReader reader(fd, what);
    RootTarCheck check(rules);
    TarMemberHeader m;
    bool any = false;
    while (reader.Next(&m)) {
        check.Add(m, what);
        any = true;
    }
    // An archive of nothing but its end blocks is well formed for Next, so the empty case is
    // caught here.
    if (!any) throw ToolError(kExitInput, what + ": the archive holds no member");
}

}  // namespace naospatch
