// The delta file's reader and applier over hostile bytes, against three
// installed files held in memory ("usr/lib/a", "usr/bin/b" and
// "usr/share/c.gz" with a deflate stream, their content fixed below, which
// the seeds refer to). Whatever the reader
// accepts, its writer gives back byte for byte; the applier never writes
// past the target's size, and when it succeeds it wrote exactly that size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zlib.h>
#include <zstd.h>

#include "corelib/fd_io.h"
#include "delta/delta_apply.h"
#include "delta/delta_format.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string Content(char seed, size_t size) {
    std::string s(size, '\0');
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A raw deflate stream of text lines, between a head and a tail: a base
// with a region to inflate.
std::string Compressed() {
    std::string text;
    for (int i = 0; text.size() < 4000; i++) text += "line " + std::to_string(i * 37 % 101) + "\n";
    std::string out(compressBound(text.size()) + 64, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(text.data());
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return "HEAD" + out + "TAIL";
}

class MemoryBases : public DeltaBaseSource {
public:
    UniqueFd Open(const DELTA_BASE_FILE& file, std::string* pReason) override {
        std::string content;
        if (file.path == "usr/lib/a") content = Content('a', 3000);
        else if (file.path == "usr/bin/b") content = Content('b', 1000);
        else if (file.path == "usr/share/c.gz") content = Compressed();
        else {
            *pReason = "is missing";
            return UniqueFd();
        }
        UniqueFd fd(memfd_create("base", MFD_CLOEXEC));
        if (!fd || WriteAll(fd.Get(), content) != 0) fuzz::Die("memfd");
        return fd;
    }
};

class BoundedOutput : public DeltaOutput {
public:
    explicit BoundedOutput(uint64_t limit) : limit_(limit) {}
    bool Put(const uint8_t*, size_t n, std::string*) override {
        bytes += n;
        FUZZ_CHECK(bytes <= limit_);
        return true;
    }
    uint64_t bytes = 0;

private:
    uint64_t limit_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    DELTA_HEADER h;
    std::string why;
    if (!DeltaParseHeader(bytes, &h, &why)) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(h.bases.size() <= DELTA_MAX_BASE_FILES && h.targetSize <= DELTA_MAX_TARGET);
    for (const DELTA_BASE_FILE& f : h.bases) FUZZ_CHECK(DeltaIsReferablePath(f.path) && !DeltaIsUserPath(f.path));
    // The header written back for the same table section is the input's;
    // the table written back is what the section decompresses to.
    const std::string_view section = bytes.substr(DELTA_HEADER_BYTES, h.tableBytes);
    FUZZ_CHECK(DeltaHeaderBytes(h, section) == bytes.substr(0, DELTA_HEADER_BYTES));
    std::string raw(h.tableRawBytes, '\0');
    FUZZ_CHECK(section.empty() ||
               ZSTD_decompress(raw.data(), raw.size(), section.data(), section.size()) == raw.size());
    FUZZ_CHECK(DeltaTableBytes(h.bases) == raw);

    UniqueFd fd(memfd_create("delta", MFD_CLOEXEC));
    if (!fd || WriteAll(fd.Get(), data, size) != 0) fuzz::Die("memfd");
    DELTA_HEADER read;
    if (!DeltaReadHeader(fd.Get(), size, &read, &why)) {
        // The file's length is the only thing the reader adds.
        FUZZ_CHECK(h.FileBytes() != size);
        return 0;
    }
    MemoryBases bases;
    BoundedOutput out(read.targetSize);
    DeltaHashingOutput hashed(read, &out);
    if (DeltaApply(fd.Get(), read, bases, hashed, &why)) FUZZ_CHECK(out.bytes == read.targetSize);
    else FUZZ_CHECK(!why.empty());
    return 0;
}
