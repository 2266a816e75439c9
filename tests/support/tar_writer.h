// Tar archives of chosen members for tests: ustar headers (or GNU ones)
// with every field under the test's control, so that a test can make the
// archive a root tar must not be (an absolute name, a link out, another
// owner, a broken checksum) as well as ordinary ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct TarEntry {
    std::string name;
    char type = '0';          // '0' file, '1' hard link, '2' symbolic link, '3'/'4' devices, '5' directory,
                              // '6' FIFO, 'L' GNU long name, 'x' pax header
    std::string data;         // the content (also of 'L' and 'x' entries)
    std::string link;         // link target
    unsigned mode = 0644;
    uint64_t uid = 0, gid = 0;
    std::string uname = "root", gname = "root";
    uint64_t mtime = 1700000000;
    bool gnu = false;         // GNU magic ("ustar  ") instead of POSIX ("ustar", "00")
    // The size in the header when not data's (a member whose data the test
    // writes itself).
    std::optional<uint64_t> size;
};

// Members of each kind, the other fields as their defaults.
TarEntry TarFile(const std::string& name, const std::string& data);
TarEntry TarDir(const std::string& name);
TarEntry TarHardLink(const std::string& name, const std::string& target);
TarEntry TarSymlink(const std::string& name, const std::string& target);
TarEntry TarNode(const std::string& name, char type);   // '3', '4', '6'
// A GNU long-name entry ('L') for the member that follows.
TarEntry TarLongName(const std::string& name);
// A pax extended header ('x') for the member that follows.
TarEntry TarPax(const std::string& key, const std::string& value);

// One 512-byte header with its checksum.
std::string TarHeader(const TarEntry& entry);

// The header, the data padded to 512 bytes.
std::string TarMemberBytes(const TarEntry& entry);

// The two zero blocks that end an archive.
std::string TarEnd();

// The members and the end.
std::string TarArchive(const std::vector<TarEntry>& entries);

// A pax extended-header record "<length> <key>=<value>\n".
std::string PaxRecord(const std::string& key, const std::string& value);

}  // namespace testsupport
