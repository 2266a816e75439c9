// The private working directory: made new under a parent nobody else can
// change, closed to others, and gone with all it holds when its owner goes.
#include "corelib/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;

TEST(PrivateDir, NewClosedDirectoryRemovedWithItsContent) {
    TempDir parent;
    std::string path;
    {
        PrivateDir dir;
        ASSERT_EQ(dir.Create(parent.path(), "work."), 0);
        path = dir.Path();
        EXPECT_EQ(path.rfind(parent.path() + "/work.", 0), 0u);
        EXPECT_EQ(path.size(), parent.path().size() + 6 + 6);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(mkdir((path + "/sub").c_str(), 0755), 0);
        testsupport::WriteText(path + "/sub/file", "x");
        ASSERT_EQ(symlink(parent.path().c_str(), (path + "/link").c_str()), 0);   // removed, never followed

        PrivateDir other;
        ASSERT_EQ(other.Create(parent.path(), "work."), 0);
        EXPECT_NE(other.Path(), path);
    }
    EXPECT_EQ(parent.Names(), std::set<std::string>{});
}

// A parent that another user could change (writable by others and not
// sticky, another user's, a link) is refused; a sticky one serves.
TEST(PrivateDir, ParentOthersCouldChangeIsRefused) {
    TempDir top;
    const std::string parent = top / "p";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t uid;
        bool link;
        int err;
    } cases[] = {
        {"root's, closed", 0755, 0, false, 0},
        {"writable by others, sticky", 01777, 0, false, 0},
        {"writable by others", 0777, 0, false, EPERM},
        {"another user's", 0755, 1000, false, EPERM},
        {"a link to a good one", 0755, 0, true, EPERM},
        {"missing", 0, 0, false, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(top / "p");
        std::filesystem::remove_all(top / "real");
        if (c.mode != 0) {
            const std::string real = c.link ? top / "real" : parent;
            ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
            ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
            ASSERT_EQ(chown(real.c_str(), c.uid, c.uid), 0);
            if (c.link) {
                ASSERT_EQ(symlink(real.c_str(), parent.c_str()), 0);
            }
        }
        PrivateDir dir;
        errno = 0;
        int rc = dir.Create(parent, "w.");
        if (c.err == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_FALSE(dir.Path().empty());
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_TRUE(dir.Path().empty());
        }
    }
}

}  // namespace
