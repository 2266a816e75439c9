/*
 * Tests the small file helpers: checking for a regular file or a directory, creating marker files,
 * listing a directory and reading lines. Real files, links, FIFOs and sockets are set up in a
 * temporary directory, and each result is compared together with the recorded error code. A preset
 * marker code shows which failures leave the error state untouched. The last test uses the
 * simulated appliance to check the messages that marker creation sends to the system log.
 */
#include "corelib/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "corelib/error_log_set.h"
#include "tests/support/temp_dir.h"
#include "tests/support/appliance.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using testsupport::TempDir;



// Owns the list and frees it on scope exit, so it must not be copied. Functions receive &p because
// adding items may replace the pointer.
struct List {
    SzList* p = ALIBCSzListAlloc(0);
    ~List() { ALIBCSzListFree(p); }
    Strings Items(bool sorted = false) const {
        Strings out;
        for (int i = 0; i < p->nItem; ++i) out.emplace_back(ALIBCSzListGet(p, i));
        // Directory entries come in no defined order, so those checks sort. Lines read from a file
        // must stay in sequence and are compared unsorted.
        if (sorted) std::sort(out.begin(), out.end());
        return out;
    }
};

void ClearError() { ALIBCErrSet(0, nullptr, 0); }

TEST(FileUtil, IsRegFileFollowsLinks) {
    TempDir dir;
    testsupport::WriteText(dir / "file", "x");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ClearError();
    EXPECT_EQ(ALIBCFileIsRegFile((dir / "file").c_str()), 1);
    EXPECT_EQ(ALIBCFileIsRegFile((dir / "link").c_str()), 1);
    EXPECT_EQ(ALIBCFileIsRegFile((dir / "sub").c_str()), 0);
    // The answer concerns the link's target, so a dangling link counts as no file.
    EXPECT_EQ(ALIBCFileIsRegFile((dir / "dangling").c_str()), 0);
    EXPECT_EQ(ALIBCFileIsRegFile((dir / "missing").c_str()), 0);
    EXPECT_EQ(ALIBCFileIsRegFile(nullptr), 0);
    // None of the calls above records an error, not even the one with a null name: a plain 0 is
    // the whole answer.
    EXPECT_EQ(ALIBCErrGet(), 0);
}

TEST(FileUtil, TouchCreatesOrLeavesAlone) {
    TempDir dir;
    std::string existing = dir / "existing";
    testsupport::WriteText(existing, "content");
    // Both timestamps are set far back, so any update by the touch would show. An existing file
    // keeps its modification time and its content.
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, existing.c_str(), old, 0), 0);
    EXPECT_EQ(ALIBCFileTouch(existing.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
    EXPECT_EQ(testsupport::ReadText(existing), "content");

    std::string fresh = dir / "fresh";
    // With a umask of 0 nothing is taken away from the requested mode, so a result of 0644 must
    // have been asked for by the function itself.
    mode_t mask = umask(0);  // the marker's mode is fixed whatever the umask
    EXPECT_EQ(ALIBCFileTouch(fresh.c_str()), 0);
    umask(mask);
    EXPECT_EQ(ALIBCFileIsRegFile(fresh.c_str()), 1);
    EXPECT_EQ(fs::file_size(fresh), 0u);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The marker code survives both failures, so callers have to go by the return value. Only the
    // null name further down records a code.
    ALIBCErrSet(0x1234, "marker", 1);
    EXPECT_EQ(ALIBCFileTouch((dir / "missing/marker").c_str()), -1);
    EXPECT_EQ(ALIBCFileTouch(dir.path().c_str()), -1);  // a directory
    EXPECT_EQ(ALIBCErrGet(), 0x1234);                 // failed creations record nothing
    ClearError();
    EXPECT_EQ(ALIBCFileTouch(nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

TEST(FileUtil, TouchDoesNotFollowAPlantedLink) {
    TempDir dir;
    fs::create_symlink(dir / "victim", dir / "marker");
    // The link points to a file that does not exist. A creating open that followed it would make
    // "victim", possibly in a place the caller never meant.
    EXPECT_EQ(ALIBCFileTouch((dir / "marker").c_str()), -1);
    EXPECT_FALSE(fs::exists(dir / "victim"));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(ALIBCFileTouch((dir / "fifo").c_str()), -1);  // no reader: fails instead of hanging
    // With a reader holding it open, a FIFO is still no marker of ours.
    int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    // The reader opens without blocking, so it does not have to wait for a writer.
    ASSERT_GE(reader, 0);
    // Now opening the FIFO for writing could succeed, so the refusal has to come from looking at
    // the type of what was opened.
    EXPECT_EQ(ALIBCFileTouch((dir / "fifo").c_str()), -1);
    close(reader);
}

TEST(FileUtil, CheckDir) {
    TempDir dir;
    testsupport::WriteText(dir / "file", "x");
    // A missing path is a normal "no" without an error code. A path below a regular file makes
    // stat fail for another reason, and that is recorded. The root, an empty string and a relative
    // path are rejected as parameters.
    struct Case {
        std::string path;
        int ret;
        int err;
    } cases[] = {
        {dir.path(), 1, 0},
        {dir / "file", 0, 0},
        {dir / "missing", 0, 0},
        {"/", 0, ALIBC_ERR_BAD_PARAMETER},
        {"", 0, ALIBC_ERR_BAD_PARAMETER},
        {"tmp", 0, ALIBC_ERR_BAD_PARAMETER},
        {dir / "file/below", 0, ALIBC_ERR_STAT},
    };
    for (const Case& c : cases) {
        ClearError();
        EXPECT_EQ(ALIBCFileCheckDir(c.path.c_str()), c.ret) << c.path;
        EXPECT_EQ(ALIBCErrGet(), c.err) << c.path;
    }
    ClearError();
    EXPECT_EQ(ALIBCFileCheckDir(nullptr), 0);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

TEST(FileUtil, EnumDirKindsAndPattern) {
    TempDir dir;
    testsupport::WriteText(dir / "conf.a", "");
    testsupport::WriteText(dir / "data.b", "");
    fs::create_directory(dir / "dir.a");
    fs::create_directory(dir / "vol@brick");
    // Links are judged by their target: linkdir is listed as a directory, while the dangling link
    // is left out of every listing.
    fs::create_directory_symlink(dir / "dir.a", dir / "linkdir");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sockPath = dir / "sock";
    // The address was zeroed, so a path strictly shorter than the field leaves a terminating zero
    // in place.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    sockPath.copy(addr.sun_path, sockPath.size());
    // bind creates the socket entry in the directory, and it stays there after the descriptor is
    // closed.
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    close(sock);

    // The FIFO and the socket appear in no row, since only regular files and directories are
    // listed. Flags of 0 mean both kinds, and 0xC0 gives the same result here. The pattern is a
    // plain part of the name, not a wildcard.
    struct Case {
        const char* pattern;
        int flags;
        Strings names;
    } cases[] = {
        {nullptr, 0, {"conf.a", "data.b", "dir.a", "linkdir", "vol@brick"}},
        {nullptr, 0xC0, {"conf.a", "data.b", "dir.a", "linkdir", "vol@brick"}},
        {nullptr, ALIBC_ENUM_DIR, {"dir.a", "linkdir", "vol@brick"}},
        {nullptr, ALIBC_ENUM_REG, {"conf.a", "data.b"}},
        {".a", 0, {"conf.a", "dir.a"}},
        {"@brick", ALIBC_ENUM_DIR | ALIBC_ENUM_REG, {"vol@brick"}},
        {"zzz", 0, {}},
    };
    for (const Case& c : cases) {
        // A fresh list for each case makes the returned count equal to the number of names found.
        List l;
        EXPECT_EQ(ALIBCFileEnumDir(dir.path().c_str(), c.pattern, &l.p, c.flags), static_cast<int>(c.names.size()));
        EXPECT_EQ(l.Items(true), c.names) << (c.pattern ? c.pattern : "(none)") << " " << c.flags;
    }

    // The count includes what the list held before.
    List l;
    ASSERT_EQ(ALIBCSzListPush(&l.p, "earlier"), 0);
    // Only data.b matches, which together with the earlier entry makes 2.
    EXPECT_EQ(ALIBCFileEnumDir(dir.path().c_str(), "data", &l.p, 0), 2);

    ClearError();
    EXPECT_EQ(ALIBCFileEnumDir((dir / "missing").c_str(), nullptr, &l.p, 0), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    ClearError();
    // Flags of -1 are refused as a bad parameter, although every bit is set, including those of
    // the two valid kinds.
    EXPECT_EQ(ALIBCFileEnumDir(dir.path().c_str(), nullptr, &l.p, -1), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ALIBCFileEnumDir(dir.path().c_str(), nullptr, nullptr, 0), -1);
}

TEST(FileUtil, ReadLines) {
    TempDir dir;
    testsupport::WriteText(dir / "plain", "first\n\nlast");
    List l;
    // Success is 0, not a line count. Each item keeps its newline, so an empty line is "\n" and
    // only an unterminated last line comes without one.
    EXPECT_EQ(ALIBCFileReadLines((dir / "plain").c_str(), &l.p), 0);
    EXPECT_EQ(l.Items(), (Strings{"first\n", "\n", "last"}));

    std::string longLine(2500, 'x');
    testsupport::WriteText(dir / "long", longLine + "\nend\n");
    List pieces;
    EXPECT_EQ(ALIBCFileReadLines((dir / "long").c_str(), &pieces.p), 0);
    // Lines are cut into pieces of at most 1023 characters: 2500 is 1023 + 1023 + 454, and the
    // newline stays with the last piece. A caller can recognise an unfinished line by the missing
    // newline.
    EXPECT_EQ(pieces.Items(),
              (Strings{std::string(1023, 'x'), std::string(1023, 'x'), std::string(454, 'x') + "\n", "end\n"}));

    ClearError();
    EXPECT_EQ(ALIBCFileReadLines((dir / "missing").c_str(), &l.p), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    ClearError();
    EXPECT_EQ(ALIBCFileReadLines(nullptr, &l.p), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    // A directory opens but cannot be read.
    ClearError();
    EXPECT_EQ(ALIBCFileReadLines(dir.path().c_str(), &l.p), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_READ);
}

}  // namespace

namespace {

// The diagnostics go to the system log: checked in the simulated appliance,
// which collects it.
TEST(FileUtil, TouchDiagnosticsInTheSystemLog) {
    appliance::Appliance app;
    auto r = app.RunFn([] {
        // The null name fails the parameter check and the second path fails at creation, so each
        // call produces its own log line.
        int a = ALIBCFileTouch(nullptr);
        int b = ALIBCFileTouch("/no/such/dir/marker");
        return a == -1 && b == -1 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    auto lines = app.Syslog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, 11);
    EXPECT_TRUE(lines[0].message.starts_with("file_touch:")) << lines[0].message;
    EXPECT_TRUE(lines[0].message.ends_with(" Bad parameters")) << lines[0].message;
    // This failure leaves the recorded error code alone, as tested above, so the log line with the
    // path and the errno text is where its cause can be found.
    EXPECT_TRUE(lines[1].message.ends_with(" file exist: /no/such/dir/marker, errno=No such file or directory"))
        << lines[1].message;
}

}  // namespace
