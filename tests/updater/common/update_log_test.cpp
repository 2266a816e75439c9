#include "updater/common/update_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "corelib/unique_fd.h"
#include "support/appliance.h"
#include "support/syslog_text.h"

namespace {

using appliance::Appliance;
using testsupport::LogTexts;

// Fails the child with a message the parent shows.
#define CHILD_CHECK(cond)                                                  \
    do {                                                                   \
        if (!(cond)) {                                                     \
            printf("line %d: check failed: %s\n", __LINE__, #cond);        \
            return 1;                                                      \
        }                                                                  \
    } while (0)

TEST(UpdaterProgress, RecordsAreCappedPaddedAndOverwriteInPlace) {
    Appliance a;
    struct {
        char letter;
        int value;
        std::string file;  // content after the record, over the previous one
    } steps[] = {
        {'C', 150, "C:100:      "},  // the missing file is created
        {'R', 0, "R:0:        "},    // the tail of the older record stays
        {'A', -21, "A:-21:      "},
        {'P', 100, "P:100:      "},
        {'A', INT_MIN, "A:-2147483648: "},  // at most 15 characters
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.file);
        auto r = a.RunFn([&] {
            UPDTSetProgress(s.letter, s.value);
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(a.ReadFile("/tmp/update.progress"), s.file);
    }
}

TEST(UpdaterProgress, LockHeldLongerThanRetriesDropsRecord) {
    Appliance a;
    a.WriteFile("/tmp/update.progress", "C:50:      ");
    auto r = a.RunFn([] {
        // A reader holding the lock (a second open file description).
        UniqueFd reader(open("/tmp/update.progress", O_RDONLY | O_CLOEXEC));
        CHILD_CHECK(reader && flock(reader.Get(), LOCK_EX | LOCK_NB) == 0);

        auto start = std::chrono::steady_clock::now();
        CHILD_CHECK(UPDTWriteFileLocked("/tmp/update.progress", "R:0:      ", 1) == -2);
        auto waited = std::chrono::steady_clock::now() - start;
        CHILD_CHECK(waited >= std::chrono::microseconds(20 * 337));  // it did retry
        CHILD_CHECK(waited < std::chrono::milliseconds(500));        // and gave up
        CHILD_CHECK(UPDTWriteFileLocked("/tmp/update.progress", "R:0:      ", 0) == -2);
        UPDTSetProgress('R', 0);  // dropped, the update goes on

        flock(reader.Get(), LOCK_UN);
        CHILD_CHECK(UPDTWriteFileLocked("/tmp/update.progress", "P:7:", 0) == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(a.ReadFile("/tmp/update.progress"), "P:7::      ");
}

TEST(UpdaterProgress, FileCannotBeOpened) {
    Appliance a;
    a.MakeDirs("/tmp/update.progress");  // neither opened nor created
    auto r = a.RunFn([] { return UPDTWriteFileLocked("/tmp/update.progress", "A:1:", 1) == -1 ? 0 : 1; });
    EXPECT_EQ(r.status, 0);
}

TEST(UpdaterProgress, PlantedSymbolicLinksDoNotRedirectWrites) {
    Appliance a;
    a.WriteFile("/tmp/target", "keep");
    a.Symlink("/tmp/target", "/tmp/update.progress");
    a.Symlink("/tmp/created", "/tmp/update.message");  // dangling
    auto r = a.RunFn([] {
        UPDTSetProgress('A', -21);
        CHILD_CHECK(UPDTWriteFileLocked("/tmp/update.progress", "A:-21:      ", 1) == -1);
        CHILD_CHECK(UPDTSetMessage("extramsg", "refused") == -1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(a.ReadFile("/tmp/target"), "keep");
    EXPECT_FALSE(a.Exists("/tmp/created"));

    // Replaced by the link to an existing file, the message file does not
    // copy that file either.
    a.Remove("/tmp/update.message");
    a.Symlink("/tmp/target", "/tmp/update.message");
    r = a.RunFn([] { return UPDTSetMessage("extramsg", "refused") == -1 ? 0 : 1; });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(a.ReadFile("/tmp/target"), "keep");
    auto texts = LogTexts(a.Syslog(), "updater");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(std::regex_match(texts[0], std::regex(R"(Failed to ALIBCFileSetKeyValue\[0x0900 file_set_key_value:\d+\])")))
        << texts[0];
}

TEST(UpdaterMessage, SetsQuotedKeysAndKeepsOthers) {
    Appliance a;
    auto r = a.RunFn([] {
        CHILD_CHECK(UPDTSetMessage("extramsg", "first") == 0);
        CHILD_CHECK(UPDTSetMessage("other", "x y") == 0);
        CHILD_CHECK(UPDTSetMessage("extramsg", "second") == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(a.ReadFile("/tmp/update.message"), "extramsg=\"second\"\nother=\"x y\"\n");
    EXPECT_TRUE(LogTexts(a.Syslog(), "updater").empty());
}

TEST(UpdaterLog, AppendsTimeStampedEntries) {
    Appliance a;
    a.WriteFile("/var/log/ardoupdate.log", "old entry\n");
    auto r = a.RunFn([] {
        UPDTLog("Start of the update...");
        UPDTLog(nullptr);
        UPDTLog("Failed to accomplish the update! (errno = 16)");
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    std::string log = a.ReadFile("/var/log/ardoupdate.log");
    const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t)";
    EXPECT_TRUE(std::regex_match(log, std::regex("old entry\n" + stamp + R"(Start of the update\.\.\.\n)" + stamp +
                                                 R"(Failed to accomplish the update! \(errno = 16\)\n)")))
        << log;
}

TEST(UpdaterLog, MissingLogDirectoryIsSkipped) {
    Appliance a;
    a.Remove("/var/log");
    auto r = a.RunFn([] {
        UPDTLog("entry");
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(a.Exists("/var/log"));
}

}  // namespace

namespace {

// Plants as an unprivileged user (uid and gid 1000), as any local user may
// in "/tmp".
void PlantAsUser(Appliance& a, const std::vector<std::string>& argv) {
    std::vector<std::string> cmd = {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    auto r = a.Run(cmd);
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

TEST(UpdaterReportFiles, PlantedFifosAndForeignFilesFailWithoutBlocking) {
    Appliance a;
    PlantAsUser(a, {"mkfifo", "/tmp/update.message", "/tmp/update.progress"});
    auto r = a.RunFn([] {
        alarm(20);  // a hang ends with SIGALRM, not with an answer
        CHILD_CHECK(UPDTSetMessage("extramsg", "refused") == -1);
        CHILD_CHECK(UPDTWriteFileLocked("/tmp/update.progress", "A:-12:", 1) == -1);
        UPDTSetProgress('A', -12);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    auto texts = LogTexts(a.Syslog(), "updater");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Failed to open [/tmp/update.message], errno=22");

    // Another user's regular file could be swapped for a FIFO at any time.
    a.Remove("/tmp/update.message");
    PlantAsUser(a, {"touch", "/tmp/update.message"});
    r = a.RunFn([] { return UPDTSetMessage("extramsg", "refused") == -1 ? 0 : 1; });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(a.ReadFile("/tmp/update.message"), "");

    // A file of its own is made with a fixed mode whatever the umask.
    a.Remove("/tmp/update.message");
    r = a.RunFn([] {
        umask(0);
        return UPDTSetMessage("extramsg", "refused") == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    struct stat st {};
    ASSERT_EQ(lstat(a.HostPath("/tmp/update.message").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(a.ReadFile("/tmp/update.message"), "extramsg=\"refused\"\n");
}

// The progress file the interface polls: another user's file (whose records
// that user could change) is replaced by a file of root's; a new one has a
// fixed mode whatever the umask.
TEST(UpdaterReportFiles, ProgressFileOfAnotherUserIsReplaced) {
    Appliance a;
    a.WriteFile("/tmp/update.progress", "R:100:      ", 0666);
    a.Chown("/tmp/update.progress");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto r = a.RunFn([] {
            umask(0);
            UPDTSetProgress('P', 10);
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        struct stat st {};
        ASSERT_EQ(lstat(a.HostPath("/tmp/update.progress").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(a.ReadFile("/tmp/update.progress"), "P:10:      ");
    }
}
