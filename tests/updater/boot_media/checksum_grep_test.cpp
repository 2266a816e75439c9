#include "updater/boot_media/checksum_grep.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "corelib/unique_fd.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// The matching of "grep -i": a basic regular expression anywhere in the
// line, letter case ignored.
TEST(ChecksumGrep, MatchesLikeGrepIgnoringCase) {
    TempDir dir;
    const std::string lines =
        "1 2 zImage 3 4\n"
        "5 6 ZIMAGE.old 7 8\n"
        "9 9 rdXgz 9 9\n"
        "1 1 rd.gz 1 1\n"
        "2 2 a+b 2 2\n"
        "#Ardocksum 1 2 3";   // no final newline
    WriteText(dir / "checksum.ardo", lines);
    struct Case {
        const char* pattern;
        int status;
        const char* out;
    } cases[] = {
        {"zimage", UPDT_GREP_MATCHED, "1 2 zImage 3 4\n5 6 ZIMAGE.old 7 8\n"},
        {"rd.gz", UPDT_GREP_MATCHED, "9 9 rdXgz 9 9\n1 1 rd.gz 1 1\n"},   // "." is any character
        {"a+b", UPDT_GREP_MATCHED, "2 2 a+b 2 2\n"},                         // "+" is literal in a BRE
        {"^#ardocksum", UPDT_GREP_MATCHED, "#Ardocksum 1 2 3\n"},
        {"vendor", UPDT_GREP_NO_MATCH, ""},
        {"a\\{", UPDT_GREP_ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        UniqueFd out(UPDTCreateWorkFile((dir / "out").c_str()));
        ASSERT_TRUE(out);
        EXPECT_EQ(UPDTGrepLines(c.pattern, (dir / "checksum.ardo").c_str(), out.Get()), c.status);
        EXPECT_EQ(ReadText(dir / "out"), c.out);
    }
    UniqueFd out(UPDTCreateWorkFile((dir / "out").c_str()));
    EXPECT_EQ(UPDTGrepLines("x", (dir / "missing").c_str(), out.Get()), UPDT_GREP_ERROR);
    EXPECT_EQ(UPDTGrepLines("x", (dir / "checksum.ardo").c_str(), -1), UPDT_GREP_ERROR);
}

// The recovery copy's pick: a file's own lines by the name field, and for a
// directory the lines of the files under it; never a longer name, another
// case, the name in another field or the trailer.
TEST(ChecksumGrep, PicksAFilesOwnLinesByName) {
    TempDir dir;
    WriteText(dir / "checksum.ardo",
              "1 2 updater 3 4\n"
              "5 6 updater_manutil 7 8\n"
              "9 9 UPDATER 9 9\n"
              " \t1 1\tupdater/lib.so 1 1\n"
              "7 updater 2 2 2\n"
              "1 1 rdXgz 1 1\n"
              "1 1 rd.gz 1 1\n"
              "#Ardocksum updater 2 3");
    struct Case {
        const char* name;
        int status;
        const char* out;
    } cases[] = {
        {"updater", UPDT_GREP_MATCHED, "1 2 updater 3 4\n \t1 1\tupdater/lib.so 1 1\n"},
        {"updater_manutil", UPDT_GREP_MATCHED, "5 6 updater_manutil 7 8\n"},
        {"rd.gz", UPDT_GREP_MATCHED, "1 1 rd.gz 1 1\n"},
        {"update", UPDT_GREP_NO_MATCH, ""},
        {"", UPDT_GREP_ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd out(UPDTCreateWorkFile((dir / "out").c_str()));
        ASSERT_TRUE(out);
        EXPECT_EQ(UPDTPickFileLines(c.name, (dir / "checksum.ardo").c_str(), out.Get()), c.status);
        EXPECT_EQ(ReadText(dir / "out"), c.out);
    }
    UniqueFd out(UPDTCreateWorkFile((dir / "out").c_str()));
    EXPECT_EQ(UPDTPickFileLines("x", (dir / "missing").c_str(), out.Get()), UPDT_GREP_ERROR);
}

// Successive greps append; the work file replaces whatever had its name,
// a planted link included, without writing through it.
TEST(ChecksumGrep, WorkFileIsNewAndAppendedTo) {
    TempDir dir;
    WriteText(dir / "checksum.ardo", "a 1\nb 2\n");
    WriteText(dir / "victim", "keep");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "work").c_str()), 0);
    {
        UniqueFd work(UPDTCreateWorkFile((dir / "work").c_str()));
        ASSERT_TRUE(work);
        EXPECT_EQ(UPDTGrepLines("b", (dir / "checksum.ardo").c_str(), work.Get()), UPDT_GREP_MATCHED);
        EXPECT_EQ(UPDTGrepLines("A", (dir / "checksum.ardo").c_str(), work.Get()), UPDT_GREP_MATCHED);
    }
    struct stat st;
    ASSERT_EQ(lstat((dir / "work").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadText(dir / "work"), "b 2\na 1\n");
    EXPECT_EQ(ReadText(dir / "victim"), "keep");
    // A directory tree in the way is removed too, without following the
    // links in it; a FIFO is removed, never opened.
    ASSERT_EQ(mkdir((dir / "kept").c_str(), 0755), 0);
    WriteText(dir / "kept/file", "keep");
    ASSERT_EQ(mkdir((dir / "busy").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "busy/sub").c_str(), 0700), 0);
    WriteText(dir / "busy/sub/f", "x");
    ASSERT_EQ(symlink((dir / "kept").c_str(), (dir / "busy/to-dir").c_str()), 0);
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "busy/sub/to-file").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    for (const char* name : {"busy", "pipe"}) {
        SCOPED_TRACE(name);
        UniqueFd work(UPDTCreateWorkFile((dir / name).c_str()));
        ASSERT_TRUE(work);
        ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    EXPECT_EQ(ReadText(dir / "kept/file"), "keep");
    EXPECT_EQ(ReadText(dir / "victim"), "keep");
}

}  // namespace
