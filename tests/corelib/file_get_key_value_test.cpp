/*
 * Exercises the functions that read key=value files: fetching a value, comparing it with an
 * expected one, and matching a single line against a key. The file tests write text into a
 * TempDir, make the call and check the result and, where it matters, the caller's buffer and the
 * code from ALIBCErrGet. A success does not reset that code, so it says something only right after
 * a call that failed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corelib/error_log_set.h"
#include "corelib/file_key_value.h"
#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteText;

// One row of the parsing table. A positive ret counts the value's characters plus the terminating
// zero, so "a b" gives 4 and an empty quoted value gives 1; 0 means that no value was found.
struct ReadCase {
    const char* name;
    std::string content;
    const char* key;
    int ret;            // expected result
    const char* value;  // expected value when ret > 0
};

TEST(FileGetKeyValue, ParsesEntryLines) {
    const ReadCase cases[] = {
        {"quoted value keeps inner blank", "key=\"a b\"\n", "key", 4, "a b"},
        {"blanks around value", "key= a b \n", "key", 4, "a b"},
        {"lone quote stays", "key=\"\n", "key", 2, "\""},
        {"empty quoted value", "key=\"\"\n", "key", 1, ""},
        {"blank-only value is empty", "key= \t\n", "key", 1, ""},
        {"empty first entry hides later one", "key=\nkey=v\n", "key", 0, nullptr},
        {"further equals belong to value", "k=x=y\n", "k", 4, "x=y"},
        {"quoted key with blanks", "  \"key\" =  \"value\"  \n", "key", 6, "value"},
        {"inner quotes and backslashes kept", "key=a\"b\\c'\n", "key", 7, "a\"b\\c'"},
        {"only one pair of quotes removed", "key=\"\"x\"\"\n", "key", 4, "\"x\""},
        {"hash comment never read", "#key=1\n", "#key", 0, nullptr},
        {"hash comment not a key either", "#key=1\n", "key", 0, nullptr},
        {"semicolon comment skipped", ";key=1\nkey=2\n", "key", 2, "2"},
        {"indented hash is an entry", "  #key=1\n", "#key", 2, "1"},
        {"keys are case-sensitive", "KEY=1\n", "key", 0, nullptr},
        {"first entry wins", "key=1\nkey=2\n", "key", 2, "1"},
        {"last line without newline", "a=1\nkey=v", "key", 2, "v"},
        {"carriage return trimmed", "key=v\r\n", "key", 2, "v"},
        {"sections are ignored", "[one]\nx=1\n[two]\nkey=2\n", "key", 2, "2"},
        {"line without equals", "key\n", "key", 0, nullptr},
        {"key with inner blank", "a b = c\n", "a b", 2, "c"},
        {"empty file", "", "key", 0, nullptr},
    };
    TempDir dir;
    const std::string file = dir / "conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(file, c.content);
        char buf[64];
        // The filler makes a write visible: when no value is found, the first byte must still be
        // 'Z'.
        memset(buf, 'Z', sizeof(buf));
        int ret = ALIBCFileGetKeyValue(file.c_str(), c.key, buf, sizeof(buf), 0);
        EXPECT_EQ(ret, c.ret);
        if (c.ret > 0) {
            EXPECT_STREQ(buf, c.value);
        } else {
            EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_NOT_FOUND);
            EXPECT_EQ(buf[0], 'Z');
        }
    }
}

TEST(FileGetKeyValue, BufferLimits) {
    TempDir dir;
    const std::string file = dir / "conf";
    WriteText(file, "key=abcd\n");

    // Four characters and the terminator need exactly 5 bytes, the smallest buffer that works.
    char exact[5];
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", exact, sizeof(exact), 0), 5);
    EXPECT_STREQ(exact, "abcd");

    char small[4] = {'x', 'y', 'z', '\0'};
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", small, sizeof(small), 0), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BUFFER_TOO_SMALL);
    // One byte short is an error, not a truncated copy, and the old contents stay as they were.
    EXPECT_STREQ(small, "xyz");

    // A null buffer with size 0 asks for the size needed; a real buffer with size 0 is simply too
    // small and fails.
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", nullptr, 0, 0), 5);
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", exact, 0, 0), -1);

    // Lines of any length.
    std::string big(100000, 'v');
    WriteText(file, "# " + std::string(70000, 'c') + "\nkey=" + big + "\n");
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", nullptr, 0, 0), 100001);
    std::string out(100001, '\0');
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", out.data(), static_cast<int>(out.size()), 0), 100001);
    // out also holds the terminator, so its own length is 100001; going through c_str() compares
    // just the 100000 characters.
    EXPECT_EQ(out.c_str(), big);
}

TEST(FileGetKeyValue, Failures) {
    TempDir dir;
    const std::string file = dir / "conf";
    WriteText(file, "key=1\n");
    const std::string missing = dir / "missing";
    char buf[8];
    struct {
        const char* file;
        const char* key;
        char* buf;
        int cb;
        int flags;
        int err;
    } cases[] = {
        {nullptr, "key", buf, 8, 0, ALIBC_ERR_BAD_PARAMETER},
        {file.c_str(), nullptr, buf, 8, 0, ALIBC_ERR_BAD_PARAMETER},
        {file.c_str(), "key", buf, 8, -1, ALIBC_ERR_BAD_PARAMETER},
        {file.c_str(), "key", nullptr, 8, 0, ALIBC_ERR_BAD_PARAMETER},
        {missing.c_str(), "key", buf, 8, 0, ALIBC_ERR_OPEN},
    };
    for (const auto& c : cases) {
        // Clears the code left by the previous row, so that a match can only come from this call.
        ALIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ALIBCFileGetKeyValue(c.file, c.key, c.buf, c.cb, c.flags), -1);
        EXPECT_EQ(ALIBCErrGet(), c.err);
    }
    // A directory opens but cannot be read: a failure, not "not found".
    EXPECT_EQ(ALIBCFileGetKeyValue(dir.path().c_str(), "key", buf, 8, 0), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_READ);
}

TEST(FileCheckKeyValue, ComparesIgnoringCaseWithDefaultForMissingKey) {
    TempDir dir;
    const std::string file = dir / "conf";
    // The two long values sit on either side of the limit: 511 characters plus the terminator make
    // 512 and can be compared, while 512 characters cannot.
    WriteText(file, "on=YeS\noff=no\nempty=\nlong=" + std::string(512, 'y') + "\nfits=" + std::string(511, 'y') +
                        "\n");
    const std::string fits(511, 'Y');
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "on", "yes", 0), 1);
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "off", "yes", 1), 0);
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "absent", "yes", 1), 1);
    // The default is handed back as it is, here 7, and not reduced to 0 or 1.
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "absent", "yes", 7), 7);
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "empty", "yes", 7), 7);  // "key=" has no value
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "fits", fits.c_str(), 0), 1);
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "long", "yes", 1), 0);  // 512 bytes: failed read
    const std::string missing = dir / "missing";
    // The default covers a missing key only. A missing file gives 0 even though the default is 1.
    EXPECT_EQ(ALIBCFileCheckKeyValue(missing.c_str(), "on", "yes", 1), 0);
}

// The key ends at the first equals sign, so "b=a=1" has the key b and not a. A line that starts
// with the equals sign has an empty key, which matches "".
TEST(FileLineKeyMatch, Lines) {
    struct {
        const char* line;
        const char* key;
        int match;
    } cases[] = {
        {"a=1\n", "a", 1},       {" \"a\"\t=1", "a", 1}, {"a =", "a", 1},  {"ab=1", "a", 0},
        {"#a=1", "a", 0},        {";a=1", "a", 0},       {"a", "a", 0},    {"=1", "", 1},
        {"b=a=1", "a", 0},       {"A=1", "a", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ALIBCFileLineKeyMatch(c.line, c.key), c.match) << c.line;
    EXPECT_EQ(ALIBCFileLineKeyMatch(nullptr, "a"), 0);
    // A null line returns 0 just like a mismatch; only the error code tells them apart.
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

}  // namespace
