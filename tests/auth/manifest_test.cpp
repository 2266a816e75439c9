#include "auth/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/fields.h"

namespace {

const std::string kHash(64, 'a');
const std::string kHead =
    "naos-patch-manifest 1\nhash blake2b-256\nunique ardo_x86\nversion 7.2\nbuild 64570\ncounter 12\n";

std::string File(const std::string& size, const std::string& path, const std::string& hash = kHash) {
    return "file " + size + " " + hash + " " + path + "\n";
}

TEST(Manifest, ParsesEveryField) {
    std::string text = kHead + File("0", "VERSION") + File("9223372036854775807", "sub/dir/zImage");
    AUTH_MANIFEST m;
    std::string why;
    ASSERT_TRUE(AuthParseManifest(text, &m, &why)) << why;
    EXPECT_EQ(m.unique, "ardo_x86");
    EXPECT_EQ(m.version, "7.2");
    EXPECT_EQ(m.build, "64570");
    EXPECT_EQ(m.counter, 12u);
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[1].size, 9223372036854775807ull);
    EXPECT_EQ(m.files[1].path, "sub/dir/zImage");
    EXPECT_EQ(AuthHex(m.files[0].hash.data(), 32), kHash);

    // The writer gives back the very bytes (it sorts what it is given).
    std::swap(m.files[0], m.files[1]);
    std::string back;
    ASSERT_TRUE(AuthWriteManifest(m, &back, &why)) << why;
    EXPECT_EQ(back, text);
}

// Every way a manifest may be misspelt is refused, with the line named.
TEST(Manifest, RefusesAnyOtherSpelling) {
    const std::string ok = kHead + File("5", "a") + File("6", "b");
    ASSERT_TRUE([&] { AUTH_MANIFEST m; std::string w; return AuthParseManifest(ok, &m, &w); }());
    struct Case {
        const char* what;
        std::string text;
        const char* reason;  // part of the reason
    };
    std::string head = kHead;
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = ok;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::vector<Case> cases = {
        {"empty", "", "empty"},
        {"no final LF", ok.substr(0, ok.size() - 1), "no LF"},
        {"trailing partial line", ok + "file 1", "no LF"},
        {"trailing empty line", ok + "\n", "empty line"},
        {"CR", replace("\n", "\r\n"), "CR"},
        {"NUL", replace("ardo_x86", std::string("ardo\0x86", 8)), "NUL"},
        {"tab", replace("build 64570", "build\t64570"), "tab"},
        {"double space", replace("build 64570", "build  64570"), "line 5"},
        {"trailing space", replace("build 64570", "build 64570 "), "line 5"},
        {"version 2", replace("manifest 1", "manifest 2"), "line 1"},
        {"other hash", replace("blake2b-256", "sha256"), "line 2"},
        {"missing head line", replace("build 64570\n", ""), "line 5"},
        {"head out of order", replace("version 7.2\nbuild 64570", "build 64570\nversion 7.2"), "line 4"},
        {"model too long", replace("ardo_x86", std::string(129, 'm')), "line 3"},
        {"model with a byte above 0x7E", replace("ardo_x86", "ardo\x7f"), "line 3"},
        {"version without minor", replace("7.2", "7"), "line 4"},
        {"version of 5 digits", replace("7.2", "7.20000"), "line 4"},
        {"build of 9 digits", replace("64570", "123456789"), "line 5"},
        {"counter with a leading zero", replace("counter 12", "counter 012"), "line 6"},
        {"counter above 2^63-1", replace("counter 12", "counter 9223372036854775808"), "line 6"},
        {"endless size", replace("file 5", "file " + std::string(5000, '9')), "longer than"},
        {"size above 2^63-1", replace("file 5", "file 18446744073709551616"), "line 7"},
        {"size with a sign", replace("file 5", "file +5"), "line 7"},
        {"upper-case hash", replace("file 5 " + kHash, "file 5 " + std::string(64, 'A')), "line 7"},
        {"short hash", replace("file 5 " + kHash, "file 5 " + kHash.substr(1)), "line 7"},
        {"unknown line", ok + "note x\n", "line 9"},
        {"path with ..", replace(" a\n", " x/../a\n"), "line 7"},
        {"absolute path", replace(" a\n", " /a\n"), "line 7"},
        {"path with empty component", replace(" a\n", " x//a\n"), "line 7"},
        {"path with .", replace(" a\n", " ./a\n"), "line 7"},
        {"paths out of order", kHead + File("6", "b") + File("5", "a"), "line 8"},
        {"path repeated", kHead + File("6", "a") + File("5", "a"), "line 8"},
        {"overlong line", kHead + File("1", std::string(4096, 'p')), "longer than 4096"},
        {"larger than 4 MiB", kHead + std::string(4 * 1024 * 1024, 'x'), "larger than"},
    };
    for (const Case& c : cases) {
        AUTH_MANIFEST m;
        std::string why;
        EXPECT_FALSE(AuthParseManifest(c.text, &m, &why)) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

TEST(Manifest, WriterRefusesWhatTheReaderWould) {
    AUTH_MANIFEST m{"ardo_x86", "7.2", "64570", 1, {}};
    std::string text, why;
    for (const char* path : {"", "a/../b", "a b", "/a"}) {
        m.files = {{1, {}, path}};
        EXPECT_FALSE(AuthWriteManifest(m, &text, &why)) << path;
    }
    m.files = {{1, {}, "a"}, {2, {}, "a"}};
    EXPECT_FALSE(AuthWriteManifest(m, &text, &why));
    m.files.clear();
    m.unique = "two words";
    EXPECT_FALSE(AuthWriteManifest(m, &text, &why));
}

}  // namespace
