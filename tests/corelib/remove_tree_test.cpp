// Removal of whatever stands at a name, never leaving the file system that
// holds the name: a partition mounted in (or at) a planted tree keeps its
// files.
#include "corelib/remove_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/appliance.h"

namespace {

TEST(RemoveTree, NeverEntersAnotherFileSystem) {
    struct Case {
        const char* path;    // removed
        const char* result;  // "<rc> <errno>"
    } cases[] = {
        {"/tmp/t", "-1 EXDEV"},       // a mount below
        {"/tmp/t/sub", "-1 EXDEV"},   // the mount itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        appliance::Appliance a;
        a.WriteFile("/tmp/t/plain", "x");
        a.MakeDirs("/tmp/t/sub");
        a.Mount("tmpfs", "/tmp/t/sub", "tmpfs");
        a.WriteFile("/tmp/t/sub/keep", "kept");
        auto r = a.RunFn([&c] {
            int rc = ALIBCRemoveTree(c.path);
            printf("%d %s", rc, rc == 0 ? "0" : errno == EXDEV ? "EXDEV" : "other");
            return 0;
        });
        EXPECT_EQ(r.out, c.result);
        EXPECT_EQ(a.ReadFile("/tmp/t/sub/keep"), "kept");
    }

    // Without a mount the whole tree goes, links removed, never followed.
    appliance::Appliance a;
    a.WriteFile("/tmp/t/sub/file", "x");
    a.WriteFile("/etc/target/keep", "kept");
    a.Symlink("/etc/target", "/tmp/t/sub/link");
    auto r = a.RunFn([] { return ALIBCRemoveTree("/tmp/t") == 0 ? 0 : 1; });
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(a.Exists("/tmp/t"));
    EXPECT_EQ(a.ReadFile("/etc/target/keep"), "kept");
}

}  // namespace
