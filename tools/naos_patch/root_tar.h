// The root file system as a tar: a reader of its members (ustar and GNU
// headers with valid checksums, GNU long names, pax extended headers) and
// the rules a root archive of a patch follows. The appliance unpacks the
// archive as root over its system partition, so a member may not climb out
// of it or reach outside through a link.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace naospatch {

struct TarMemberHeader {
    std::string name;      // normalised: no "." components, no trailing "/" ("" is the top)
    char type = '0';       // '0' file, '1' hard link, '2' symbolic link, '3' character
                           // device, '4' block device, '5' directory, '6' FIFO
    std::string linkName;  // of a link (normalised for a hard link)
    uint64_t size = 0;     // bytes of data in the archive
    uint64_t uid = 0, gid = 0;
    std::string uname, gname;
    unsigned mode = 0;     // permission bits
};

// Reads the members of a tar from fd, a file (the data of the members is
// skipped by seeking) or a pipe (read and dropped). Every failure is
// ToolError(kExitInput) "<what>: <reason>".
class TarReader {
public:
    TarReader(int fd, std::string what);

    // The next member, false after the end of the archive (two zero
    // blocks, nothing but zeros after them, a whole number of blocks).
    bool Next(TarMemberHeader* pMember);
    // The data of the member just returned, read instead of skipped; at
    // most maxBytes (a larger member is an error).
    std::string Data(size_t maxBytes);

    const std::string& What() const { return what_; }

private:
    bool Block(char* block);   // false at the end of the input
    void ReadExact(char* data, size_t n);
    void Skip(uint64_t n);
    std::string ReadLong(uint64_t size);
    void ParsePax(const std::string& text, std::map<std::string, std::string>* pKeys);

    int fd_;
    std::string what_;
    bool seekable_ = false;
    uint64_t offset_ = 0, fileSize_ = 0;
    uint64_t pending_ = 0;     // data bytes of the current member, padded
    uint64_t dataSize_ = 0;
    std::map<std::string, std::string> global_;
};

// What a root archive may hold besides files, directories, symbolic links
// and hard links, and whose owners it may keep.
struct RootTarRules {
    bool allowSpecial = false;   // device and FIFO members
    bool keepOwners = false;     // owners other than root (0:0)
};

// Applies the rules to the members in order: names relative without ".."
// or empty components, hard links only to earlier members that are not
// directories, no member reached through a symbolic-link member (nor a
// symbolic link over the directory of an earlier member), special files
// and owners as the rules say. ToolError(kExitInput) naming the member.
class RootTarCheck {
public:
    explicit RootTarCheck(const RootTarRules& rules) : rules_(rules) {}
    void Add(const TarMemberHeader& member, const std::string& what);

private:
    RootTarRules rules_;
    std::map<std::string, char> members_;   // name -> type
    std::set<std::string> symlinks_;
};

// Checks the whole tar in fd against the rules (fd is read to its end).
void CheckRootTar(int fd, const std::string& what, const RootTarRules& rules);

}  // namespace naospatch
