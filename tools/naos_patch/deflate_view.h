// The deflate streams inside a file, and the file's inflated view. A
// compressed file changes all over when a little of what it compresses
// changes, so a patch of the compressed bytes saves little; a patch of the
// view (every stream replaced by the bytes it inflates to) saves what it
// would save on the plain file. The appliance then deflates the view's
// streams again, so only streams that zlib gives back byte for byte (at a
// level and memory level found here) are taken out of a new file; an old
// file's streams only need to inflate.
//
// Streams are found in a gzip file (one member), in the compressed sections
// of a 64-bit little-endian ELF file (zlib, SHF_COMPRESSED) and in the
// deflated entries of a ZIP archive (also behind a jmod's four-byte head).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "delta/delta_format.h"

namespace naospatch {

struct DeflateStream {
    uint64_t offset = 0;    // of the raw deflate bytes in the file
    uint32_t length = 0;    // compressed bytes
    uint32_t plain = 0;     // bytes they inflate to
    int level = 0, memLevel = 0;   // zlib's parameters that give them back (0: not searched or none)
    std::string key;        // what the stream holds: "" (gzip), a section or entry name
};

// The streams of data (sorted, not overlapping) that inflate cleanly to at
// most DELTA_MAX_VIEW_PLAIN bytes. With reproduce, only those that zlib
// deflates back exactly, with the level and memory level that do.
std::vector<DeflateStream> FindDeflateStreams(const uint8_t* data, size_t size, bool reproduce);

// The view of data: each stream replaced by its plain bytes.
std::string InflatedView(const uint8_t* data, size_t size, const std::vector<DeflateStream>& streams);

// The view's streams as the delta file records them, for the old file
// (where they lie in it) and the new one (where they lie in the view).
std::vector<DELTA_VIEW_REGION> OldRegions(const std::vector<DeflateStream>& streams);
std::vector<DELTA_VIEW_REGION> NewRegions(const std::vector<DeflateStream>& streams);

}  // namespace naospatch
