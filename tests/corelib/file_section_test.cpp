/*
 * Tests reading and writing of configuration files made of [section] headers and key-value lines.
 * Inputs are written to a temporary directory, and results are collected in lists and hashes
 * passed by address, because adding entries may replace the underlying block. The List and Hash
 * wrappers own those blocks and turn them into standard containers for comparison. The cases pin
 * down the exact parsing rules, the return counts and the recorded error codes. The last test runs
 * in the simulated appliance to read what was sent to the system log.
 */
#include "corelib/file_section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corelib/error_log_set.h"
#include "tests/support/temp_dir.h"
#include "tests/support/appliance.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Entries = std::map<std::string, std::string>;

using testsupport::TempDir;

// Returns the full path, so a file can be created right inside the call that reads it.
std::string Write(const TempDir& dir, const std::string& name, const std::string& text) {
    testsupport::WriteText(dir / name, text);
    return dir / name;
}


// Owns the list and frees it on scope exit. Functions get &p and may store a new pointer there, so
// no copy of p should be kept across such a call, and the wrapper must not be copied or the list
// would be freed twice.
struct List {
    SzList* p = ALIBCSzListAlloc(0);
    ~List() { ALIBCSzListFree(p); }
    Strings Items() const {
        Strings out;
        for (int i = 0; i < p->nItem; ++i) out.emplace_back(ALIBCSzListGet(p, i));
        return out;
    }
};

// Same ownership rule as List, for a hash.
struct Hash {
    SzHash* p = ALIBCSzHashAlloc(0);
    ~Hash() { ALIBCSzHashFree(p); }
    Entries All() const {
        Entries out;
        for (int i = 0; i < p->nSlot; ++i) {
            // A slot with a null key is unused. Collecting into an ordered map makes the
            // comparison independent of where a key landed in the table.
            if (p->Slots()[i].szKey) out[p->Slots()[i].szKey] = p->Slots()[i].szValue;
        }
        return out;
    }
};

void ClearError() { ALIBCErrSet(0, nullptr, 0); }

TEST(FileSection, MatchSection) {
    struct Case {
        const char* line;
        int ret;
    } cases[] = {
        {"[net]", 1}, {"[net]\n", 1}, {"[net] \t\r\n", 1}, {"[net ]\n", 0}, {"[ net]\n", 0},
        {" [net]\n", 0}, {"[net] x\n", 0}, {"[netx]\n", 0}, {"[net", 0}, {"[ne]", 0},
    };
    // A header must begin in the first column and the name must match to the byte, blanks inside
    // the brackets included. After the closing bracket only whitespace may follow.
    for (const Case& c : cases) EXPECT_EQ(ALIBCFileMatchSection(c.line, "net"), c.ret) << c.line;
}

TEST(FileSection, EnumSection) {
    TempDir dir;
    std::string file = Write(dir, "conf",
                                 "top=1\n[net]\nip=1\n[net ]\n[ net]\n  [indented]\n#[comment]\n[tail] \t\n"
                                 "[a]b]\n[not header] x\n[]\n[last]");
    List l;
    ASSERT_EQ(ALIBCSzListPush(&l.p, "earlier"), 0);
    // The return is the length of the whole list: seven headers found plus the entry pushed before
    // make 8. Names are kept verbatim, and "[a]b]" yields "a]b" because the last closing bracket
    // ends the name. Indented, commented and trailing-text lines are not headers.
    EXPECT_EQ(ALIBCFileEnumSection(file.c_str(), &l.p), 8);
    EXPECT_EQ(l.Items(), (Strings{"earlier", "net", "net ", " net", "tail", "a]b", "", "last"}));

    // A header of 1023 bytes with its newline is fine, one more is not.
    std::string ok = "[" + std::string(1020, 'n') + "]\n";
    // The bracket, 1021 letters, the closing bracket and the newline make 1024 bytes, one past the
    // limit.
    std::string tooLong = "[" + std::string(1021, 'n') + "]\n";
    List fine;
    EXPECT_EQ(ALIBCFileEnumSection(Write(dir, "ok", ok).c_str(), &fine.p), 1);
    List bad;
    // The marker shows that an overlong header fails with -1 but records no error code, so a
    // caller cannot rely on the code to explain this failure.
    ALIBCErrSet(0x1234, "marker", 1);
    EXPECT_EQ(ALIBCFileEnumSection(Write(dir, "long", "[a]\n" + tooLong + "[b]\n").c_str(), &bad.p), -1);
    EXPECT_EQ(ALIBCErrGet(), 0x1234);
    // Long entry lines do not matter.
    List entries;
    // The entry line has 5002 characters before its newline. Its continuation must not disturb the
    // search, and the header after it is still found.
    EXPECT_EQ(ALIBCFileEnumSection(Write(dir, "entries", "[a]\nk=" + std::string(5000, 'v') + "\n[b]\n").c_str(),
                                   &entries.p),
              2);

    ClearError();
    EXPECT_EQ(ALIBCFileEnumSection((dir.path() + "/missing").c_str(), &l.p), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    ClearError();
    EXPECT_EQ(ALIBCFileEnumSection(file.c_str(), nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

TEST(FileSection, GetSectionReadsOnlyTheFirstMatchingSection) {
    TempDir dir;
    std::string file = Write(dir, "conf",
                                 "a=top\n"
                                 "[net ]\nwrong=1\n"
                                 "[ net]\nwrong=2\n"
                                 "[net]\n"
                                 "ip = \"10.0.0.1\" \n"
                                 "#comment=yes\n"
                                 "no equals here\n"
                                 " = empty key\n"
                                 "mask=255=x\n"
                                 "ip=10.0.0.2\n"
                                 "empty=\n"
                                 "[other]\nz=1\n"
                                 "[net]\nsecond=1\n");
    Hash h;
    // Five lines of the section have a usable key, but "ip" occurs twice and the later value
    // replaces the earlier one, so the result is 4. A leading '#' is no comment here, a line
    // without '=' or with a blank key is skipped, and "mask=255=x" is split at its first '='.
    EXPECT_EQ(ALIBCFileGetSection(file.c_str(), "net", &h.p), 4);
    EXPECT_EQ(h.All(), (Entries{{"ip", "10.0.0.2"}, {"#comment", "yes"}, {"mask", "255=x"}, {"empty", ""}}));

    // The section ends at any line starting with '['.
    Hash cut;
    std::string cutFile = Write(dir, "cut", "[s]\na=1\n[garbage\nb=2\n");
    // "[garbage" is no valid header, yet it ends the section, so b=2 is not read.
    EXPECT_EQ(ALIBCFileGetSection(cutFile.c_str(), "s", &cut.p), 1);

    Hash none;
    // A section that does not exist gives 0, just like one without entries: the return value alone
    // cannot tell the two apart.
    EXPECT_EQ(ALIBCFileGetSection(file.c_str(), "absent", &none.p), 0);
    Hash empty;
    EXPECT_EQ(ALIBCFileGetSection(Write(dir, "empty", "[s]\n[t]\nx=1\n").c_str(), "s", &empty.p), 0);

    // Many entries grow the hash through the handle.
    std::string big = "[big]\n";
    for (int i = 0; i < 200; ++i) big += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    Hash grown;
    // Starting from a hash allocated with size 0, 200 keys force it to grow. The looked-up last
    // key shows that the caller's pointer follows the growth.
    EXPECT_EQ(ALIBCFileGetSection(Write(dir, "big", big).c_str(), "big", &grown.p), 200);
    EXPECT_STREQ(ALIBCSzHashGetValue(grown.p, "key199"), "value199");

    ClearError();
    EXPECT_EQ(ALIBCFileGetSection((dir.path() + "/missing").c_str(), "net", &h.p), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    ClearError();
    EXPECT_EQ(ALIBCFileGetSection(file.c_str(), nullptr, &h.p), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

TEST(FileSection, GetSectionValue) {
    TempDir dir;
    std::string file = Write(dir, "conf", "[card]\nname=\"adapter one\"\nempty=\n[other]\nname=x\n");
    char buf[32] = "untouched";
    EXPECT_EQ(ALIBCFileGetSectionValue(file.c_str(), "card", "name", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "adapter one");
    // A buffer of 5 bytes takes four characters and the terminator. Truncation counts as success,
    // so a caller gets no sign that "adapter one" was cut to "adap".
    EXPECT_EQ(ALIBCFileGetSectionValue(file.c_str(), "card", "name", buf, 5), 0);
    EXPECT_STREQ(buf, "adap");
    // A key with an empty value is found: the call succeeds and overwrites the old text with an
    // empty string, unlike a missing key, which fails.
    EXPECT_EQ(ALIBCFileGetSectionValue(file.c_str(), "card", "empty", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    // A missing section and a missing key have separate codes, while a null pointer or a size of 0
    // is a bad parameter in any position.
    struct Case {
        const char* file;
        const char* section;
        const char* key;
        char* value;
        int size;
        int err;
    } cases[] = {
        {file.c_str(), "nope", "name", buf, 32, ALIBC_ERR_SECTION_NOT_FOUND},
        {file.c_str(), "card", "nope", buf, 32, ALIBC_ERR_NOT_FOUND},
        {"/nonexistent/conf", "card", "name", buf, 32, ALIBC_ERR_OPEN},
        {nullptr, "card", "name", buf, 32, ALIBC_ERR_BAD_PARAMETER},
        {file.c_str(), nullptr, "name", buf, 32, ALIBC_ERR_BAD_PARAMETER},
        {file.c_str(), "card", nullptr, buf, 32, ALIBC_ERR_BAD_PARAMETER},
        {file.c_str(), "card", "name", nullptr, 32, ALIBC_ERR_BAD_PARAMETER},
        {file.c_str(), "card", "name", buf, 0, ALIBC_ERR_BAD_PARAMETER},
    };
    for (const Case& c : cases) {
        ClearError();
        EXPECT_EQ(ALIBCFileGetSectionValue(c.file, c.section, c.key, c.value, c.size), -1);
        EXPECT_EQ(ALIBCErrGet(), c.err) << (c.key ? c.key : "(null)") << " " << c.size;
    }
}

// A section header with nothing under it is reported like a missing section,
// between two sections and at the end of the file alike.
TEST(FileSection, GetSectionValueOfAnEmptySection) {
    TempDir dir;
    // "hollow" has only a blank line before the next header and "tail" is followed by the end of
    // the file, so both ways for a section to end are covered.
    std::string file = Write(dir, "conf", "[hollow]\n\n[card]\nname=x\n[tail]\n");
    for (const char* section : {"hollow", "tail"}) {
        char buf[16] = "untouched";
        ClearError();
        EXPECT_EQ(ALIBCFileGetSectionValue(file.c_str(), section, "name", buf, sizeof buf), -1) << section;
        EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_SECTION_NOT_FOUND) << section;
    }
    char buf[16] = "";
    // The neighbouring section with an entry still works, so the empty one above it does not stop
    // the search.
    EXPECT_EQ(ALIBCFileGetSectionValue(file.c_str(), "card", "name", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "x");
}

TEST(FileSection, GetKeysWithSeparator) {
    TempDir dir;
    std::string file = Write(dir, "conf",
                                 "; comment a 0\n"
                                 "# comment b 0\n"
                                 "  a  1\n"
                                 "b\t\"two words\"\n"
                                 "lonely\n"
                                 "a 3\n"
                                 "c=4 x\n");
    Hash all;
    // The separator argument is a set of characters, here blank and tab, so '=' is ordinary and
    // "c=4 x" has the key "c=4". Lines starting with ';' or '#' are skipped, as is "lonely", which
    // has no separator. Of the two lines for "a" the last one wins when everything is read.
    EXPECT_EQ(ALIBCFileGetKeys(file.c_str(), nullptr, &all.p, " \t"), 3);
    EXPECT_EQ(all.All(), (Entries{{"a", "3"}, {"b", "two words"}, {"c=4", "x"}}));

    List wanted;
    for (const char* k : {"a", "b"}) ASSERT_GE(ALIBCSzListPush(&wanted.p, k), 0);
    Hash some;
    // With a list of wanted keys the first occurrence wins: "a" gives 1 here but 3 in the full
    // read above, since a key that was found is no longer looked for.
    EXPECT_EQ(ALIBCFileGetKeys(file.c_str(), wanted.p, &some.p, " \t"), 2);
    EXPECT_EQ(some.All(), (Entries{{"a", "1"}, {"b", "two words"}}));
    EXPECT_EQ(wanted.p->nItem, 2);  // the caller's list is left alone

    // An empty list of wanted keys reads everything.
    List none;
    Hash every;
    // "=skipped" has an empty key and is dropped, blanks around '=' are trimmed, and x=3 replaces
    // x=1, which leaves two entries.
    EXPECT_EQ(ALIBCFileGetKeys(Write(dir, "eq", "x=1\n=skipped\ny = 2\nx=3\n").c_str(), none.p, &every.p, "="), 2);
    EXPECT_EQ(every.All(), (Entries{{"x", "3"}, {"y", "2"}}));

    ClearError();
    EXPECT_EQ(ALIBCFileGetKeys(file.c_str(), nullptr, &all.p, nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    ClearError();
    EXPECT_EQ(ALIBCFileGetKeys((dir.path() + "/missing").c_str(), nullptr, &all.p, " "), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
}

TEST(FileSection, SetPairReplacesTheFileInSlotOrder) {
    TempDir dir;
    std::string file = Write(dir, "conf", "old=content\nmore=lines\n");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    Hash h;
    // The returned numbers are the slots the keys landed in. They are asserted because the
    // expected file order below rests on them: 1, 4, 21 puts hostname first and abcde last, the
    // reverse of the insertion order.
    ASSERT_EQ(ALIBCSzHashSetValue(&h.p, "abcde", "1"), 21);
    ASSERT_EQ(ALIBCSzHashSetValue(&h.p, "a", "2"), 4);
    ASSERT_EQ(ALIBCSzHashSetValue(&h.p, "hostname", "nas"), 1);
    // The old lines disappear: the file is rewritten from the hash, not merged with it. A null
    // format means key=value with a newline.
    EXPECT_EQ(ALIBCFileSetPair(file.c_str(), h.p, nullptr), 0);
    EXPECT_EQ(testsupport::ReadText(file), "hostname=nas\na=2\nabcde=1\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The permissions set before the call survive the replacement.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    std::string fresh = dir.path() + "/fresh";
    // The format receives the key first and the value second and has to bring its own newline.
    // Quotes are written only because the format contains them.
    EXPECT_EQ(ALIBCFileSetPair(fresh.c_str(), h.p, "%s=\"%s\"\n"), 0);
    EXPECT_EQ(testsupport::ReadText(fresh), "hostname=\"nas\"\na=\"2\"\nabcde=\"1\"\n");

    // A link in place of the file is refused and left as it is.
    std::string target = Write(dir, "target", "keep\n");
    fs::create_symlink(target, dir.path() + "/link");
    ClearError();
    EXPECT_EQ(ALIBCFileSetPair((dir.path() + "/link").c_str(), h.p, nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    EXPECT_EQ(testsupport::ReadText(target), "keep\n");
    EXPECT_TRUE(fs::is_symlink(dir.path() + "/link"));
    ClearError();
    // The parent directory does not exist, so the file cannot be created there and the open code
    // is recorded.
    EXPECT_EQ(ALIBCFileSetPair((dir.path() + "/missing/conf").c_str(), h.p, nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    ClearError();
    EXPECT_EQ(ALIBCFileSetPair(file.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);

    // No temporary file is left behind.
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        (void)entry;
        ++count;
    }
    // Just conf, fresh, target and link remain, even after the failed calls.
    EXPECT_EQ(count, 4);
}

TEST(FileSection, Hash2File) {
    TempDir dir;
    std::string file = dir.path() + "/out";
    FILE* fp = fopen(file.c_str(), "we");
    ASSERT_NE(fp, nullptr);
    Hash h;
    ASSERT_GE(ALIBCSzHashSetValue(&h.p, "a", "1"), 0);
    // The stream stays open and belongs to the caller, so successive calls append to it. A null
    // hash writes only the header, and a null section name writes only the pairs.
    EXPECT_EQ(ALIBCFileHash2File(fp, "sec", h.p, nullptr), 0);
    EXPECT_EQ(ALIBCFileHash2File(fp, "empty", nullptr, nullptr), 0);
    EXPECT_EQ(ALIBCFileHash2File(fp, nullptr, h.p, "%s: %s\n"), 0);
    // Closing flushes the buffered text, which must happen before the file is read back by name.
    fclose(fp);
    EXPECT_EQ(testsupport::ReadText(file), "[sec]\na=1\n[empty]\na: 1\n");
    EXPECT_EQ(ALIBCFileHash2File(nullptr, "sec", h.p, nullptr), -1);
    // A stream that cannot be written.
    FILE* full = fopen("/dev/full", "we");
    if (full) {
        // Writes to /dev/full fail for lack of space. Without buffering that error appears during
        // the call, whereas a small buffered text would not fail until the stream is flushed or
        // closed.
        setvbuf(full, nullptr, _IONBF, 0);
        ClearError();
        EXPECT_EQ(ALIBCFileHash2File(full, "sec", h.p, nullptr), -1);
        EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_WRITE);
        fclose(full);
    }
}

}  // namespace

namespace {

TEST(FileSection, InvalidArgumentIsLogged) {
    appliance::Appliance app;
    auto r = app.RunFn([] {
        // The two calls break different preconditions, a null file name and a size of 0, and "/f"
        // need not exist because the arguments are checked before anything is opened.
        char buf[8];
        int a = ALIBCFileGetSectionValue(nullptr, "s", "k", buf, sizeof buf);
        int b = ALIBCFileGetSectionValue("/f", "s", "k", buf, 0);
        return a == -1 && b == -1 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    auto lines = app.SyslogMessages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("file_get_section:")) << lines[0];
    // The message quotes the failed condition and its value, so each of the two log lines
    // identifies the argument that was wrong. The text is compared to the character.
    EXPECT_NE(lines[0].find(" Invaild Argument (((void *)0) != szFile)=[0]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" Invaild Argument (0 < cbValue)=[0]"), std::string::npos) << lines[1];
}

}  // namespace
