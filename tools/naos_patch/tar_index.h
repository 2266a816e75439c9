// The members of a tar file, as far as a delta needs them: where each
// member's headers start, where its content lies, and the path and kind of
// a regular file. ustar and GNU headers, GNU long names and pax "path" and
// "size" records are understood; at anything else (a header that does not
// check out, sparse or multi-volume members) the index stops, and whatever
// follows is only bytes to send (the index never has to be complete, the
// delta stays byte for byte the tar).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace naospatch {

struct TarIndexEntry {
    uint64_t header = 0;   // offset of its first header block (extended ones included)
    uint64_t data = 0;     // offset of its content
    uint64_t size = 0;     // bytes of content stored in the tar
    std::string path;      // without a leading "./" or "/"
    char type = 0;         // the type flag of its own header
    bool regular = false;  // a regular file
};

struct TarIndex {
    std::vector<TarIndexEntry> members;
    uint64_t end = 0;      // where the indexed members end (the rest is the tar's trailer or unknown)
};

// Indexes the tar of size bytes open on fd. ToolError(kExitInput) on a read
// failure only.
TarIndex IndexTar(int fd, uint64_t size);

// The content of a member padded to whole blocks ends here.
inline uint64_t TarPaddedEnd(const TarIndexEntry& m) { return m.data + (m.size + 511) / 512 * 512; }

}  // namespace naospatch
