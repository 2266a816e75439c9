/*
 * Checks how a directory path is created level by level: the mode and owner of new directories,
 * the position reported on success or failure, and the handling of files in the way. The calls run
 * in the test process on a temporary directory, so umask, errno and the library's error are shared
 * state that is set before a call and read after it.
 */
#include "storage/fs_mkdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "corelib/error_log_set.h"
#include "support/temp_dir.h"

namespace {

// If stat fails, the zeroed struct gives 0, a mode no test expects.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(FsMkdirP, CreatesParentsWithExactModeAndOwner) {
    testsupport::TempDir dir;
    std::string path = dir / "a/b//c/";
    int pos = -1;
    mode_t oldMask = umask(022);
    // A umask of 022 would turn 0775 into 0755, so the mode found below shows that it is not
    // applied. Giving a directory to user 1234 needs root.
    ASSERT_EQ(ARDOFSMkdirP(path.c_str(), &pos, 0, 1234, static_cast<gid_t>(-1), 0775), 0);
    EXPECT_EQ(pos, static_cast<int>(path.size()));
    EXPECT_EQ(ModeOf(dir / "a/b/c"), 0775u);   // not masked
    struct stat st {};
    ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, getegid());

    // Mode -1: 0777 under the umask; existing parents are left alone.
    ASSERT_EQ(ARDOFSMkdirP((dir / "a/b/d").c_str(), nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1), 0);
    EXPECT_EQ(ModeOf(dir / "a/b/d"), 0755u);
    ASSERT_EQ(stat((dir / "a/b/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(umask(oldMask), 022u);   // restored
}

TEST(FsMkdirP, NonDirectoryInTheWay) {
    testsupport::TempDir dir;
    ASSERT_EQ(ARDOFSMkdirP((dir / "a").c_str(), nullptr, 0, -1, -1, 0755), 0);
    testsupport::WriteText(dir / "a/b", "file");
    std::string path = dir / "a/b/c";
    int pos = -1;
    ALIBCErrSet(0, nullptr, 0);
    errno = 0;
    EXPECT_EQ(ARDOFSMkdirP(path.c_str(), &pos, 0, -1, -1, 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(ALIBCErrGet(), ARDO_ERR_NOT_DIR);
    // With the path ending in a/b/c, c is at size - 1 and the slash at size - 2, so the text
    // before pos names the offending a/b.
    EXPECT_EQ(pos, static_cast<int>(path.size()) - 2);   // the "/" before c
    EXPECT_EQ(path[pos], '/');

    std::string last = dir / "a/b";
    errno = 0;
    EXPECT_EQ(ARDOFSMkdirP(last.c_str(), &pos, 0, -1, -1, 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ALIBCErrGet(), ARDO_ERR_EXISTS_NOT_DIR);
    EXPECT_EQ(pos, static_cast<int>(last.size()));

    // Replacing: the file becomes a directory and the walk goes on.
    ASSERT_EQ(ARDOFSMkdirP(path.c_str(), &pos, 1, -1, -1, 0700), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);
}

TEST(FsMkdirP, BadArgumentsAndFailedCreation) {
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ARDOFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ARDOFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    // /proc refuses new directories.
    int pos = -1;
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ARDOFSMkdirP("/proc/naos-nope/x", &pos, 0, -1, -1, -1), -1);
    EXPECT_EQ(ALIBCErrGet(), ARDO_ERR_MKDIR);
    // /proc/naos-nope is 15 characters long, so pos is the slash before x: the walk stops at the
    // first level that fails.
    EXPECT_EQ(pos, 15);
}

}  // namespace
