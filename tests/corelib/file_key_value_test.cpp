/*
 * Tests reading, setting and replacing text in key=value files, and the FileRewrite class for
 * replacing a file through a temporary one. The tests of changes check more than the new text: the
 * owner, mode and inode number of the file, and the names left in its directory, which show
 * whether a temporary file was forgotten. Cases that need a lowered resource limit run in a forked
 * child, and those that need a mount run through an Appliance, so that the test process keeps its
 * own settings. Error codes are read right after the call they belong to, because a later success
 * does not clear them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "corelib/error_log_set.h"
#include "corelib/file_key_value.h"
#include "corelib/file_rewrite.h"
#include "tests/support/appliance.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteText;

// Describes a file's text, the key to look up and the outcome. ret is the length of the value
// including its terminating zero, as in "x=y", which gives 4, or 0 when there is nothing to
// return.
struct ReadCase {
    const char* name;
    std::string content;
    const char* key;
    int ret;            // expected result
    const char* value;  // expected value when ret > 0
};

// The rows pin down the parsing rules. Only a '#' or ';' in the first column makes a comment, so "
// #key=1" is an entry whose key is "#key". The first matching entry decides: "key=" followed by
// "key=v" gives 0, not the later v.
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
        // A known filler lets the not-found rows prove that the buffer was not touched.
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

    // "abcd" takes 4 bytes plus the terminator, so this buffer has no byte to spare.
    char exact[5];
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", exact, sizeof(exact), 0), 5);
    EXPECT_STREQ(exact, "abcd");

    char small[4] = {'x', 'y', 'z', '\0'};
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", small, sizeof(small), 0), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BUFFER_TOO_SMALL);
    // A buffer that is too small keeps its old text; no shortened value is stored.
    EXPECT_STREQ(small, "xyz");

    // Null with size 0 is a query that returns the bytes required. The same size with a real
    // buffer is an error.
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", nullptr, 0, 0), 5);
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", exact, 0, 0), -1);

    // Lines of any length.
    std::string big(100000, 'v');
    WriteText(file, "# " + std::string(70000, 'c') + "\nkey=" + big + "\n");
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", nullptr, 0, 0), 100001);
    // Sized from the query result, 100000 characters and a terminator, so the call writes inside
    // the string's own length.
    std::string out(100001, '\0');
    EXPECT_EQ(ALIBCFileGetKeyValue(file.c_str(), "key", out.data(), static_cast<int>(out.size()), 0), 100001);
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
        // Without this reset, a call that failed to set a code could pass on the one left by the
        // row before.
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
    // "fits" and "long" straddle the limit: 511 characters and a terminator fill 512 bytes, and
    // one character more makes the read fail.
    WriteText(file, "on=YeS\noff=no\nempty=\nlong=" + std::string(512, 'y') + "\nfits=" + std::string(511, 'y') +
                        "\n");
    const std::string fits(511, 'Y');
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "on", "yes", 0), 1);
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "off", "yes", 1), 0);
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "absent", "yes", 1), 1);
    // An unusual default such as 7 shows that the argument itself is returned and not just a yes
    // or no.
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "absent", "yes", 7), 7);
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "empty", "yes", 7), 7);  // "key=" has no value
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "fits", fits.c_str(), 0), 1);
    // A failed read gives 0 and not the default, which is 1 here so that the two can be told
    // apart. The missing file below works the same way.
    EXPECT_EQ(ALIBCFileCheckKeyValue(file.c_str(), "long", "yes", 1), 0);  // 512 bytes: failed read
    const std::string missing = dir / "missing";
    EXPECT_EQ(ALIBCFileCheckKeyValue(missing.c_str(), "on", "yes", 1), 0);
}

// Blanks and one pair of quotes around the key are ignored, case counts, and a line without an
// equals sign has no key at all. In "b=a=1" only the text before the first equals sign is
// compared.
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
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

}  // namespace

namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Uses lstat, so a symbolic link is described as itself and not as its target; the link tests
// depend on this. If the call fails, the test is marked as failed and the caller gets a zeroed
// struct.
struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Runs fn in a forked child and returns its exit status (for limits that
// must not touch the test process).
int InChild(const std::function<int()>& fn) {
    pid_t pid = fork();
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent, which would otherwise be written twice.
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number, 137 for signal 9 for
    // example, which keeps it apart from the small codes the test functions return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The first entry with the key is replaced where it stands and later ones are dropped; without
// any, the new line goes at the end. In the first row "a=1" becomes "a=9", "#a=0" stays because it
// is a comment, and "a=2" disappears. A last line without a newline gets one before anything is
// appended, so "x=1" does not run into "a=2".
TEST(FileSetKeyValue, RewritesEntryLines) {
    struct {
        const char* name;
        std::string before;
        const char* key;
        const char* value;
        const char* format;
        std::string after;
    } cases[] = {
        {"first line replaced, later dropped, comment kept", "a=1\n#a=0\nb=x\na=2\n", "a", "9", nullptr,
         "a=9\n#a=0\nb=x\n"},
        {"appended after a line without newline", "x=1", "a", "2", nullptr, "x=1\na=2\n"},
        {"empty file gets just the line", "", "a", "1", nullptr, "a=1\n"},
        {"appended at the end", "x=1\n", "a", "1", nullptr, "x=1\na=1\n"},
        {"comment is not the key", "#a=1\n", "a", "1", nullptr, "#a=1\na=1\n"},
        {"trimmed quoted key matches", " \"a\" = 1 \nb=2\n", "a", "3", nullptr, "a=3\nb=2\n"},
        {"sections ignored", "[s1]\na=1\n[s2]\na=2\n", "a", "3", nullptr, "[s1]\na=3\n[s2]\n"},
        {"last line matched without newline", "b=1\na=1", "a", "2", nullptr, "b=1\na=2\n"},
        {"quoted format, value not escaped", "a=1\n", "a", "say \"hi\"", "%s=\"%s\"\n", "a=\"say \"hi\"\"\n"},
        {"value with percent kept", "", "a", "100%s", nullptr, "a=100%s\n"},
    };
    TempDir dir;
    const std::string file = dir / "conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(file, c.before);
        EXPECT_EQ(ALIBCFileSetKeyValue(file.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(ReadText(file), c.after);
    }
    // After ten rewrites only the file itself may remain, with no temporary beside it.
    EXPECT_EQ(dir.Names(), std::set<std::string>{"conf"});
}

TEST(FileSetKeyValue, CreatesMissingFile) {
    TempDir dir;
    const std::string file = dir / "update.message";
    // The mode is fixed, whatever the umask.
    mode_t mask = umask(0);
    EXPECT_EQ(ALIBCFileSetKeyValue(file.c_str(), "extramsg", "too old", "%s=\"%s\"\n"), 1);
    // The umask belongs to the whole process, so it has to be put back for the tests that follow.
    umask(mask);
    EXPECT_EQ(ReadText(file), "extramsg=\"too old\"\n");
    // With a umask of 0, nothing masks the mode passed at creation, so 0644 has to come from the
    // code under test.
    EXPECT_EQ(Stat(file).st_mode & 07777, 0644u);

    const std::string noDir = dir / "no/such/file";
    EXPECT_EQ(ALIBCFileSetKeyValue(noDir.c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
}

TEST(FileSetKeyValue, RewriteKeepsOwnerGroupAndMode) {
    TempDir dir;
    const std::string file = dir / "conf";
    WriteText(file, "a=1\n");
    // Giving a file to another user takes root privileges; without them the test stops here. The
    // chown comes before the chmod because a change of owner can clear the set-id bits.
    ASSERT_EQ(chown(file.c_str(), 1234, 2345), 0);
    ASSERT_EQ(chmod(file.c_str(), 02640), 0);  // set-gid survives the owner change
    ino_t before = Stat(file).st_ino;

    EXPECT_EQ(ALIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr), 1);
    struct stat st = Stat(file);
    // The old file still exists while its replacement is written, so the new one cannot be given
    // the same inode number.
    EXPECT_NE(st.st_ino, before);  // replaced, not written in place
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(ReadText(file), "a=2\n");

    // The substring replacement must preserve the owner and mode in the same way as setting a key.
    EXPECT_EQ(ALIBCFileReplaceSubStr(file.c_str(), "2", "3"), 1);
    st = Stat(file);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"conf"});
}

TEST(FileSetKeyValue, FailedWriteLeavesOriginalAndNoTemporary) {
    TempDir dir;
    const std::string file = dir / "conf";
    // 4 + 8192 + 1 = 8197 bytes, about twice the limit set below, so the copy cannot be completed.
    const std::string content = "a=1\n" + std::string(8192, '#') + "\n";
    WriteText(file, content);
    ino_t before = Stat(file).st_ino;
    // The copy cannot grow past 4 KiB: the write fails half-way.
    int status = InChild([&] {
        // By default SIGXFSZ would kill the child at the limit. Once it is ignored, the write
        // returns an error that the library can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        // Each step has its own exit code, so the status seen by the parent names the check that
        // failed.
        if (ALIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr) != -1) return 1;
        if (ALIBCErrGet() != ALIBC_ERR_WRITE) return 2;
        // '#' and '$' have the same length, so this rewrite is as large as the first and meets the
        // same limit.
        if (ALIBCFileReplaceSubStr(file.c_str(), "#", "$") != -1) return 3;
        if (ALIBCErrGet() != ALIBC_ERR_WRITE) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadText(file), content);
    // An unchanged inode number shows that the original was never swapped out, not merely that its
    // text is the same.
    EXPECT_EQ(Stat(file).st_ino, before);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"conf"});
}

TEST(FileSetKeyValue, FailedRenameLeavesOriginalAndNoTemporary) {
    appliance::Appliance a;
    a.WriteFile("/etc/conf/ardoinfo.conf", "a=1\n");
    a.WriteFile("/etc/other", "b=1\n");
    auto r = a.RunFn([] {
        // A file with something mounted on it cannot be renamed over.
        if (mount("/etc/other", "/etc/conf/ardoinfo.conf", nullptr, MS_BIND, nullptr) != 0) return 10;
        // The result and the error code are stored first, so that the mount is removed before any
        // of the returns below.
        int ret = ALIBCFileSetKeyValue("/etc/conf/ardoinfo.conf", "a", "2", nullptr);
        int err = ALIBCErrGet();
        umount("/etc/conf/ardoinfo.conf");
        if (ret != -1) return 1;
        return err == ALIBC_ERR_RENAME ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(a.ReadFile("/etc/conf/ardoinfo.conf"), "a=1\n");
    // While mounted, the config path led to this file, so a write made in place would have shown
    // up here.
    EXPECT_EQ(a.ReadFile("/etc/other"), "b=1\n");
    // -A also lists names that begin with a dot, so a hidden temporary file would be noticed.
    auto list = a.Run({"/bin/ls", "-A", "/etc/conf"});
    EXPECT_EQ(list.out, "ardoinfo.conf\n");
}

TEST(FileSetKeyValue, RefusesDirectoriesFifosAndSymbolicLinks) {
    TempDir dir;
    const std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(ALIBCFileSetKeyValue(sub.c_str(), "a", "1", nullptr), -1);
    // A directory can be opened for reading, yet here it has to be refused as an open error.
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    EXPECT_TRUE(S_ISDIR(Stat(sub).st_mode));

    // A FIFO without a writer: refused at once instead of waiting (the alarm
    // ends a run that hangs).
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    alarm(20);
    EXPECT_EQ(ALIBCFileSetKeyValue(fifo.c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    EXPECT_EQ(ALIBCFileReplaceSubStr(fifo.c_str(), "1", "2"), -1);
    alarm(0);
    EXPECT_TRUE(S_ISFIFO(Stat(fifo).st_mode));
    // Removed so that it does not appear in the list of names checked at the end.
    ASSERT_EQ(unlink(fifo.c_str()), 0);

    // A link to an existing file: neither the target nor the link changes.
    const std::string target = dir / "target";
    const std::string link = dir / "link";
    WriteText(target, "secret=1\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(ALIBCFileSetKeyValue(link.c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    EXPECT_EQ(ALIBCFileReplaceSubStr(link.c_str(), "1", "2"), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    // A rename over the path would have turned the link into a regular file.
    EXPECT_TRUE(S_ISLNK(Stat(link).st_mode));
    EXPECT_EQ(ReadText(target), "secret=1\n");

    // A dangling link does not create its target.
    const std::string dangling = dir / "dangling";
    ASSERT_EQ(symlink((dir / "created").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(ALIBCFileSetKeyValue(dangling.c_str(), "a", "1", nullptr), -1);
    // "created" must be absent: had the link been followed, the file would have been made under
    // that name.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"dangling", "link", "sub", "target"}));
}

TEST(FileSetKeyValue, BadParameters) {
    TempDir dir;
    const std::string file = dir / "conf";
    EXPECT_EQ(ALIBCFileSetKeyValue(nullptr, "a", "1", nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ALIBCFileSetKeyValue(file.c_str(), nullptr, "1", nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ALIBCFileSetKeyValue(file.c_str(), "a", nullptr, nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    // The file never existed, and a refused call must not create it or leave a temporary.
    EXPECT_TRUE(dir.Names().empty());
}

// Text that was just inserted is not searched again: "aab" with "ab" to "b" gives "ab" and a count
// of 1, though the result contains "ab" once more. Matches do not overlap, so "aaa" holds one
// "aa". The search text is literal, so "." matches only a dot, and comment lines are changed too.
TEST(FileReplaceSubStr, ReplacesLeftToRightWithoutRescan) {
    struct {
        std::string before;
        const char* oldText;
        const char* newText;
        // Counts the replacements in the whole file and not the changed lines: "abab" and "xab"
        // together give 3.
        int count;
        std::string after;
    } cases[] = {
        {"aab\n", "ab", "b", 1, "ab\n"},
        {"abab\nxab\nnone\n", "ab", "", 3, "\nx\nnone\n"},
        {"aaa", "aa", "x", 1, "xa"},
        {"a.b\n", ".", "...", 1, "a...b\n"},
        {"unit=1 unit=1\n#unit=1", "unit=1", "unit=0", 3, "unit=0 unit=0\n#unit=0"},
    };
    TempDir dir;
    const std::string file = dir / "grub.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        WriteText(file, c.before);
        EXPECT_EQ(ALIBCFileReplaceSubStr(file.c_str(), c.oldText, c.newText), c.count);
        EXPECT_EQ(ReadText(file), c.after);
    }
}

TEST(FileReplaceSubStr, NoMatchLeavesFileUntouched) {
    TempDir dir;
    const std::string file = dir / "grub.conf";
    WriteText(file, "unit=0\n");
    // Sets both times to a fixed moment in the past, so that any write to the file would show as a
    // newer modification time.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    ino_t before = Stat(file).st_ino;

    // No match is reported as 0 with a code, unlike the failures further down, which return -1.
    EXPECT_EQ(ALIBCFileReplaceSubStr(file.c_str(), "unit=1", "unit=0"), 0);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_NOT_FOUND);
    struct stat st = Stat(file);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_ino, before);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"grub.conf"});

    const std::string missing = dir / "missing";
    EXPECT_EQ(ALIBCFileReplaceSubStr(missing.c_str(), "a", "b"), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    // An empty search text is rejected as a bad parameter and not treated as a search without
    // matches.
    EXPECT_EQ(ALIBCFileReplaceSubStr(file.c_str(), "", "b"), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

// A usable format has two %s with an equals sign between them and a newline at the very end; extra
// blanks are allowed. Null is accepted because it selects the default format. "%s:%s=\n" fails
// since its equals sign comes after the second %s.
TEST(FileCheckFormat, EntryLineFormats) {
    struct {
        const char* format;
        int ok;
    } cases[] = {
        {"%s=%s\n", 1},   {"%s=\"%s\"\n", 1}, {nullptr, 1},       {"%s = %s \n", 1},
        {"%s=%s", 0},     {"%s %s\n", 0},     {"=%s%s\n", 0},     {"%s:%s=\n", 0},
        {"%s=\n%s", 0},   {"", 0},
    };
    for (const auto& c : cases) {
        ALIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ALIBCFileCheckFormat(c.format), c.ok) << (c.format ? c.format : "(null)");
        // An accepted format leaves the cleared code at 0; a rejected one sets ALIBC_ERR_FORMAT.
        EXPECT_EQ(ALIBCErrGet(), c.ok ? 0 : ALIBC_ERR_FORMAT);
    }
}

TEST(FileRewrite, NewFileGetsDefaultModeAndDiscardRemovesTemporary) {
    TempDir dir;
    const std::string file = dir / "state";
    {
        FileRewrite rw;
        ASSERT_EQ(rw.Begin(file.c_str(), nullptr, 0600), 0);
        // This block ends without a Commit, so leaving it destroys rw, and that must remove the
        // temporary and never create the target.
        fputs("partial", rw.Stream());
        EXPECT_EQ(dir.Names().size(), 1u);  // the temporary file only
    }
    EXPECT_TRUE(dir.Names().empty());

    FileRewrite rw;
    ASSERT_EQ(rw.Begin(file.c_str(), nullptr, 0600), 0);
    EXPECT_EQ(rw.TempPath().rfind(file + ".", 0), 0u);
    // The temporary is the target's path plus a dot and six characters, hence 7. It therefore lies
    // in the same directory, so the final rename stays within one file system.
    EXPECT_EQ(rw.TempPath().size(), file.size() + 7);
    fputs("whole\n", rw.Stream());
    // The target appears only with the Commit, so everything has to be written to the stream
    // before it.
    ASSERT_EQ(rw.Commit(), 0);
    EXPECT_EQ(ReadText(file), "whole\n");
    EXPECT_EQ(Stat(file).st_mode & 07777, 0600u);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"state"});
}

}  // namespace
