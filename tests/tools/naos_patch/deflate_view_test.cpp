// The deflate streams of a file: found in gzip files, ZIP archives (also
// behind a head) and ELF compressed sections, each with the zlib level that
// gives it back, or left out when zlib does not; the view inflates them.
#include "tools/naos_patch/deflate_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/deflate_files.h"

namespace {

using namespace testsupport;
using naospatch::DeflateStream;
using naospatch::FindDeflateStreams;
using naospatch::InflatedView;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::vector<DeflateStream> Find(const std::string& file, bool reproduce = true) {
    return FindDeflateStreams(U8(file), file.size(), reproduce);
}

TEST(DeflateView, FindsTheStreamsZlibGivesBack) {
    const std::string a = TextLines("alpha", 30000), b = TextLines("beta", 5000);
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::pair<std::string, int>> streams;   // key, level
        std::string view;
    };
    const std::string zip = ZipBytes({{"a.class", a}, {"b.class", b}}, 6, "JM\x01");
    const std::vector<Case> cases = {
        {"gzip at 9", GzipBytes(a, 9), {{"", 9}}, ""},
        {"gzip at 1", GzipBytes(a, 1), {{"", 1}}, ""},
        {"a jmod's ZIP", zip, {{"a.class", 6}, {"b.class", 6}}, ""},
        {"ELF sections", ElfBytes({{".debug_info", a}, {".debug_str", b}}), {{".debug_info", 6}, {".debug_str", 6}}, ""},
        {"plain bytes", a, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DeflateStream> found = Find(c.file);
        ASSERT_EQ(found.size(), c.streams.size());
        std::string view = InflatedView(U8(c.file), c.file.size(), found);
        for (size_t i = 0; i < found.size(); i++) {
            EXPECT_EQ(found[i].key, c.streams[i].first);
            EXPECT_EQ(found[i].level, c.streams[i].second);
            EXPECT_EQ(found[i].memLevel, 8);
            // What it inflates to is in the view, in place of the stream.
            EXPECT_NE(view.find(found[i].plain == a.size() ? a : b), std::string::npos);
        }
        if (found.empty()) {
            EXPECT_EQ(view, c.file);
        }
    }
}

// A stream zlib would not give back (another strategy) still inflates for
// an old file's view, and is left out of a new file's.
TEST(DeflateView, LeavesOutWhatZlibWouldNotGiveBack) {
    const std::string a = TextLines("alpha", 30000);
    std::string gz = GzipBytes(a, 9);
    std::string filtered = std::string("\x1f\x8b\x08\0\0\0\0\0\x02\x03", 10) + DeflateBytes(a, 6, false, Z_HUFFMAN_ONLY) +
                           gz.substr(gz.size() - 8);
    EXPECT_TRUE(Find(filtered).empty());
    ASSERT_EQ(Find(filtered, false).size(), 1u);
    EXPECT_EQ(InflatedView(U8(filtered), filtered.size(), Find(filtered, false)).substr(10, a.size()), a);
    // Damaged containers give nothing and no fault.
    for (std::string bad : {gz.substr(0, gz.size() / 2), ElfBytes({{".debug_info", a}}).substr(0, 200),
                            ZipBytes({{"a", a}}).substr(100)}) {
        std::vector<DeflateStream> found = Find(bad);
        EXPECT_TRUE(found.empty()) << found.size();
    }
}

}  // namespace
