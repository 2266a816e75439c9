#include "auth/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auth/fields.h"

namespace {

// 64 lower-case hexadecimal digits stand for the 32 bytes of a BLAKE2b-256 value. The files'
// contents play no part, so one hash serves all entries.
const std::string kHash(64, 'a');
// Adding or removing a line here shifts all the line numbers expected in the tables below.
const std::string kHead1 =
    "naos-patch-manifest 1\nhash blake2b-256\nunique ardo_x86\nversion 7.2\nbuild 64570\ncounter 12\n";
// Index 20 is the version digit, right after the 20 characters of "naos-patch-manifest ". The copy
// is taken during static initialisation, which runs in order of definition within a file, so
// kHead1 must stay above.
const std::string kHead = [] {
    std::string h = kHead1;
    h[20] = '2';
    return h;
}();

// A version 1 file line.
std::string File(const std::string& size, const std::string& path, const std::string& hash = kHash) {
    return "file " + size + " " + hash + " " + path + "\n";
}

// A version 2 file line, with its mode.
std::string File2(const std::string& size, const std::string& mode, const std::string& path) {
    return "file " + size + " " + kHash + " " + mode + " " + path + "\n";
}

// Directory lines exist in version 2 only and belong between the head and the file lines.
std::string Dir(const std::string& mode, const std::string& path) { return "dir " + mode + " " + path + "\n"; }

// Covers the extremes of a size, 0 and 9223372036854775807 (2^63-1), in both versions.
TEST(Manifest, ParsesEveryFieldOfBothVersions) {
    // dirs and modes are expected results in the order of the text, with one mode for each file.
    struct Case {
        const char* what;
        std::string text;
        unsigned version;
        std::vector<std::pair<std::string, uint32_t>> dirs;
        std::vector<uint32_t> modes;
    };
    // The expected modes are octal literals: "0755" in the text must come out as 493, not as
    // decimal 755. Version 1 lines carry no mode, and the reader is expected to report 0 for them.
    const std::vector<Case> cases = {
        {"version 2", kHead + Dir("0755", "sub") + Dir("0700", "sub/dir") + File2("0", "0644", "VERSION") +
                          File2("9223372036854775807", "0000", "sub/dir/zImage"),
         2, {{"sub", 0755}, {"sub/dir", 0700}}, {0644, 0}},
        {"version 2, an empty directory", kHead + Dir("0777", "packages") + File2("0", "0644", "VERSION") +
                                              File2("9223372036854775807", "0755", "zImage"),
         2, {{"packages", 0777}}, {0644, 0755}},
        {"version 1, still read", kHead1 + File("0", "VERSION") + File("9223372036854775807", "sub/dir/zImage"), 1, {},
         {0, 0}},
    };
    for (const Case& c : cases) {
        AUTH_MANIFEST m;
        std::string why;
        ASSERT_TRUE(AuthParseManifest(c.text, &m, &why)) << c.what << ": " << why;
        EXPECT_EQ(m.manifestVersion, c.version) << c.what;
        EXPECT_EQ(m.unique, "ardo_x86");
        EXPECT_EQ(m.version, "7.2");
        EXPECT_EQ(m.build, "64570");
        EXPECT_EQ(m.counter, 12u);
        // The sizes are asserted, not just expected, because the indexing that follows would run
        // past the end of a shorter list.
        ASSERT_EQ(m.dirs.size(), c.dirs.size()) << c.what;
        for (size_t i = 0; i < c.dirs.size(); ++i) {
            EXPECT_EQ(m.dirs[i].path, c.dirs[i].first) << c.what;
            EXPECT_EQ(m.dirs[i].mode, c.dirs[i].second) << c.what;
        }
        ASSERT_EQ(m.files.size(), 2u) << c.what;
        EXPECT_EQ(m.files[0].path, "VERSION");
        EXPECT_EQ(m.files[1].size, 9223372036854775807ull);
        EXPECT_EQ(m.files[0].mode, c.modes[0]) << c.what;
        EXPECT_EQ(m.files[1].mode, c.modes[1]) << c.what;
        // Turning the 32 bytes back into text shows that the digits were decoded in the right
        // order and length.
        EXPECT_EQ(AuthHex(m.files[0].hash.data(), 32), kHash);

        // The writer gives back the very bytes, in the same version (it
        // sorts what it is given).
        std::swap(m.files[0], m.files[1]);
        // For "sub" and "sub/dir" this puts the child before its parent, so the writer succeeds
        // only if it sorts before it looks for parents.
        std::reverse(m.dirs.begin(), m.dirs.end());
        std::string back;
        ASSERT_TRUE(AuthWriteManifest(m, &back, &why)) << c.what << ": " << why;
        // Comparing whole texts also covers the formatting: mode 0 has to come back as "0000", not
        // as "0".
        EXPECT_EQ(back, c.text) << c.what;
    }
}

// A delta patch's base and target, read and written back; they come exactly
// with a listed "hda1.delta", in version 2 only.
TEST(Manifest, DeltaLinesComeWithTheDeltaFile) {
    const std::string lines = "delta-base 6.2 25556 1234\ndelta-target 1782579200 " + kHash + "\n";
    const std::string text = kHead + lines + File2("9", "0644", "VERSION") + File2("5", "0644", "hda1.delta");
    AUTH_MANIFEST m;
    std::string why;
    ASSERT_TRUE(AuthParseManifest(text, &m, &why)) << why;
    // Asserted first because the checks below dereference the optional.
    ASSERT_TRUE(m.delta.has_value());
    EXPECT_EQ(m.delta->baseVersion, "6.2");
    EXPECT_EQ(m.delta->baseBuild, "25556");
    EXPECT_EQ(m.delta->baseFiles, 1234u);
    EXPECT_EQ(m.delta->targetSize, 1782579200u);
    EXPECT_EQ(AuthHex(m.delta->targetHash.data(), 32), kHash);
    std::string back;
    ASSERT_TRUE(AuthWriteManifest(m, &back, &why)) << why;
    EXPECT_EQ(back, text);

    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"delta file without the lines", kHead + File2("5", "0644", "hda1.delta"), "listed without the delta lines"},
        {"lines without the delta file", kHead + lines + File2("9", "0644", "VERSION"), "delta lines without hda1.delta"},
        {"base without target", kHead + "delta-base 6.2 25556 1\n" + File2("5", "0644", "hda1.delta"),
         "line 8: expected \"delta-target"},
        {"target first", kHead + "delta-target 1 " + kHash + "\ndelta-base 6.2 25556 1\n" + File2("5", "0644", "hda1.delta"),
         "line 7"},
        {"base without its count", kHead + "delta-base 6.2 25556\ndelta-target 1 " + kHash + "\n", "line 7: expected"},
        {"bad base version", kHead + "delta-base 6 25556 1\ndelta-target 1 " + kHash + "\n", "line 7: expected"},
        {"short target hash", kHead + "delta-base 6.2 25556 1\ndelta-target 1 " + kHash.substr(2) + "\n",
         "line 8: expected"},
        {"lines after the directories", kHead + Dir("0755", "d") + lines, "line 8"},
        {"version 1 with delta lines", kHead1 + lines + File("5", "hda1.delta"), "line 7"},
    };
    for (const Case& c : cases) {
        AUTH_MANIFEST bad;
        EXPECT_FALSE(AuthParseManifest(c.text, &bad, &why)) << c.what;
        // The fragment ties each refusal to its intended cause; a refusal for another reason fails
        // the test.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    // The writer too: lines only with the file, only in version 2.
    m.files.pop_back();
    // "hda1.delta" was the last file, so m now has delta data without the file that must come with
    // it.
    EXPECT_FALSE(AuthWriteManifest(m, &back, &why));
    // The file is put back so that its absence can no longer explain the next refusal, which is
    // about version 1.
    m.files.push_back({5, {}, "hda1.delta", 0644});
    m.manifestVersion = 1;
    EXPECT_FALSE(AuthWriteManifest(m, &back, &why));
}

// Every way a manifest may be misspelt is refused, with the line named.
TEST(Manifest, RefusesAnyOtherSpelling) {
    const std::string ok = kHead + Dir("0755", "d") + File2("5", "0644", "a") + File2("6", "0755", "b");
    // If the base text were refused itself, the cases derived from it could pass without testing
    // their own change.
    ASSERT_TRUE([&] { AUTH_MANIFEST m; std::string w; return AuthParseManifest(ok, &m, &w); }());
    struct Case {
        const char* what;
        std::string text;
        const char* reason;  // part of the reason
    };
    std::string head = kHead;
    // Changes the first occurrence only. A pattern that no longer occurs in the base makes
    // std::string::replace throw, so an outdated case cannot pass unnoticed.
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
        {"version 3", replace("manifest 2", "manifest 3"), "line 1"},
        {"version 01", replace("manifest 2", "manifest 02"), "line 1"},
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
        {"size above 2^63-1", replace("file 5", "file 18446744073709551616"), "line 8"},
        {"size with a sign", replace("file 5", "file +5"), "line 8"},
        {"upper-case hash", replace("file 5 " + kHash, "file 5 " + std::string(64, 'A')), "line 8"},
        {"short hash", replace("file 5 " + kHash, "file 5 " + kHash.substr(1)), "line 8"},
        {"unknown line", ok + "note x\n", "line 10"},
        {"path with ..", replace(" a\n", " x/../a\n"), "line 8"},
        {"absolute path", replace(" a\n", " /a\n"), "line 8"},
        {"path with empty component", replace(" a\n", " d//a\n"), "line 8"},
        {"path with .", replace(" a\n", " ./a\n"), "line 8"},
        {"paths out of order", kHead + File2("6", "0644", "b") + File2("5", "0644", "a"), "line 8"},
        {"path repeated", kHead + File2("6", "0644", "a") + File2("5", "0644", "a"), "line 8"},
        {"overlong line", kHead + File2("1", "0644", std::string(4096, 'p')), "longer than 4096"},
        {"larger than 4 MiB", kHead + std::string(4 * 1024 * 1024, 'x'), "larger than"},
        // Modes: 4 octal digits, permission bits only.
        {"mode of 3 digits", replace("0644 a", "644 a"), "line 8: bad mode"},
        {"mode of 5 digits", replace("0644 a", "00644 a"), "line 8: bad mode"},
        {"mode with an 8", replace("0644 a", "0648 a"), "line 8: bad mode"},
        {"mode set-uid", replace("0755 b", "4755 b"), "line 9: bad mode"},
        {"mode set-gid", replace("0755 b", "2755 b"), "line 9: bad mode"},
        {"directory sticky", replace("dir 0755", "dir 1755"), "line 7: bad mode"},
        {"file without its mode", replace("0644 a", "a"), "line 8: expected \"file <size> <hash> <mode> <path>\""},
        {"file with the mode after the path", replace("0644 a", "a 0644"), "line 8: bad mode"},
        // Directories: first, sorted, each one's parent listed.
        {"directory without its mode", replace("dir 0755 d", "dir d"), "line 7: expected \"dir <mode> <path>\""},
        {"directory with a size", replace("dir 0755 d", "dir 0 0755 d"), "line 7"},
        {"directory after the files", kHead + File2("5", "0644", "a") + Dir("0755", "d"), "line 8"},
        {"directories out of order", kHead + Dir("0755", "e") + Dir("0755", "d"), "line 8: path out of order"},
        {"directory repeated", kHead + Dir("0755", "d") + Dir("0700", "d"), "line 8: path out of order"},
        {"directory with a bad path", kHead + Dir("0755", "d/../e"), "line 7: bad path"},
        {"directory whose parent is not listed", kHead + Dir("0755", "d/e"), "line 7: parent directory not listed"},
        {"file whose parent is not listed", kHead + File2("5", "0644", "d/a"), "line 7: parent directory not listed"},
        {"file deep below an unlisted directory", kHead + Dir("0755", "d") + File2("5", "0644", "d/e/a"),
         "line 8: parent directory not listed"},
        {"a path both directory and file", kHead + Dir("0755", "d") + File2("5", "0644", "d"),
         "line 8: path listed as a directory too"},
        // Version 1 has neither.
        {"version 1 with a directory line", kHead1 + Dir("0755", "d"), "line 7: expected \"file <size> <hash> <path>\""},
        {"version 1 with a mode", kHead1 + File2("5", "0644", "a"), "line 7: expected \"file <size> <hash> <path>\""},
    };
    for (const Case& c : cases) {
        AUTH_MANIFEST m;
        // Declared inside the loop so that a reason left by an earlier case cannot satisfy the
        // search below.
        std::string why;
        EXPECT_FALSE(AuthParseManifest(c.text, &m, &why)) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

// The writer gets structures instead of text, so it has to apply the reader's rules itself or it
// could write a manifest that cannot be read back. One manifest is reused throughout, and each
// step replaces the part it tests.
TEST(Manifest, WriterRefusesWhatTheReaderWould) {
    AUTH_MANIFEST m;
    m.unique = "ardo_x86";
    m.version = "7.2";
    m.build = "64570";
    m.counter = 1;
    std::string text, why;
    // An empty path, a climbing one, one with a space and an absolute one. The space matters
    // because fields are separated by single spaces, so "a b" would read as two fields.
    for (const char* path : {"", "a/../b", "a b", "/a"}) {
        m.files = {{1, {}, path, 0644}};
        EXPECT_FALSE(AuthWriteManifest(m, &text, &why)) << path;
    }
    // The sizes differ but the path is the same, and sorting cannot make a repeated path valid.
    m.files = {{1, {}, "a", 0644}, {2, {}, "a", 0644}};
    EXPECT_FALSE(AuthWriteManifest(m, &text, &why));
    struct Case {
        const char* what;
        std::vector<AUTH_MANIFEST_DIR> dirs;
        std::vector<AUTH_MANIFEST_ENTRY> files;
        // Cases that do not name a version are tested as version 2.
        unsigned version = 2;
    };
    // Modes may hold permission bits only, so 04755 and 01755 are refused. A directory repeated
    // with another mode is still a repeat. The version 1 case lists its parent directory and uses
    // mode 0, which leaves the directory itself as the thing to refuse.
    const std::vector<Case> cases = {
        {"a set-uid file", {}, {{1, {}, "a", 04755}}},
        {"a sticky directory", {{"d", 01755}}, {}},
        {"a file below an unlisted directory", {{"d", 0755}}, {{1, {}, "e/a", 0644}}},
        {"a directory below an unlisted one", {{"d/e", 0755}}, {}},
        {"a directory repeated", {{"d", 0755}, {"d", 0700}}, {}},
        {"a path both directory and file", {{"d", 0755}}, {{1, {}, "d", 0644}}},
        {"directories in version 1", {{"d", 0755}}, {{1, {}, "d/a", 0}}, 1},
        {"version 3", {}, {}, 3},
    };
    for (const Case& c : cases) {
        // Both lists and the version are replaced for every case, so nothing carries over from the
        // one before; the head fields stay as set above.
        m.dirs = c.dirs;
        m.files = c.files;
        m.manifestVersion = c.version;
        EXPECT_FALSE(AuthWriteManifest(m, &text, &why)) << c.what;
    }
    // Undoes the last case, whose version 3 would otherwise cause the refusal instead of the space
    // in unique.
    m.dirs.clear();
    m.files.clear();
    m.manifestVersion = 2;
    m.unique = "two words";
    EXPECT_FALSE(AuthWriteManifest(m, &text, &why));
}

}  // namespace
