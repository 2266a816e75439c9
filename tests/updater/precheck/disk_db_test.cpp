// Installing the patch's drive compatibility databases during a pre-update
// check run.
#include <gtest/gtest.h>

#include <string>

#include "tests/updater/precheck/fixture.h"

namespace {

using precheck_test::PreCheck;

const char kInstalled[] = "/var/lib/disk-compatibility/";

class DiskDb : public PreCheck {
protected:
    void Installed(const std::string& name, const std::string& version, const std::string& db) {
        a.WriteFile(std::string(kInstalled) + name + ".version", version);
        a.WriteFile(std::string(kInstalled) + name + ".db", db);
    }
    std::string Read(const std::string& name) {
        std::string path = std::string(kInstalled) + name;
        return a.Exists(path) ? a.ReadFile(path) : "(none)";
    }
};

TEST_F(DiskDb, NewerVersionsMoveIn) {
    Installed("same", "7\n", "old same");
    Installed("older", "7\n", "old older");
    Installed("broken", "7\n", "old broken");
    PackDatabases({{"same.version", "7\n"},
                   {"same.db", "new same"},
                   {"older.version", "8 built today\n"},
                   {"older.db", "new older"},
                   {"broken.version", "eight\n"},
                   {"broken.db", "new broken"},
                   {"fresh.version", "1\n"},
                   {"fresh.db", "new fresh"}});
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(Read("same.version"), "7\n");
    EXPECT_EQ(Read("same.db"), "old same");
    EXPECT_EQ(Read("older.version"), "8 built today\n");
    EXPECT_EQ(Read("older.db"), "new older");
    EXPECT_EQ(Read("broken.version"), "7\n");
    EXPECT_EQ(Read("broken.db"), "old broken");
    EXPECT_EQ(Read("fresh.version"), "1\n");
    EXPECT_EQ(Read("fresh.db"), "new fresh");
    EXPECT_TRUE(Logged("Fail to fscanf from /patch/disk-compatibility/broken.version"));
    EXPECT_FALSE(a.Exists("/patch/disk-compatibility/older.version"));   // moved, not copied
}

// A database that cannot be moved keeps its old version number out of the
// way, so that the next run offers it again.
TEST_F(DiskDb, FailedDatabaseMoveIsRetriedNextRun) {
    Installed("cfg", "7\n", "old");
    PackDatabases({{"cfg.version", "8\n"}});   // the database is missing
    EXPECT_EQ(Run().status, 0);
    EXPECT_TRUE(Logged("Fail to update /var/lib/disk-compatibility/cfg.db with /patch/disk-compatibility/cfg.db"));
    EXPECT_EQ(Read("cfg.version"), "(none)");
    EXPECT_EQ(Read("cfg.db"), "old");
    PackDatabases({{"cfg.version", "8\n"}, {"cfg.db", "new"}});
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(Read("cfg.version"), "8\n");
    EXPECT_EQ(Read("cfg.db"), "new");
}

TEST_F(DiskDb, ArchiveThatDoesNotExtractSkipsTheDriveCheck) {
    AddDrive("sata1", "AB12");   // no database: would warn
    a.WriteFile("/patch/DiskCompatibilityDB.tar", "not an archive");
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(ReadReport(), Finished(""));
    bool untarLogged = false;
    for (const auto& line : Log()) untarLogged |= line.rfind("untar fail: ", 0) == 0;
    EXPECT_TRUE(untarLogged);
    // An archive without version files still leads to the drive check.
    PackDatabases({{"README", "nothing"}});
    EXPECT_EQ(Run().status, 62);
    EXPECT_EQ(ReadReport(), Finished("DISKFW<br>"));
    EXPECT_TRUE(Logged("fail to glob /patch/disk-compatibility/*.version"));
}

// Nothing outside the patch directory is written or taken by the
// extraction, whatever the archive holds.
TEST_F(DiskDb, ExtractionStaysInThePatchDirectory) {
    a.WriteFile("/outside/keep.version", "99\n");
    a.WriteFile("/outside/keep.db", "outside");
    // A member that climbs out of the directory.
    a.WriteFile("/build/evil.txt", "evil");
    auto r = a.Run({"/bin/tar", "-cf", "/patch/DiskCompatibilityDB.tar", "-C", "/build", "-P", "../build/evil.txt",
                    "/outside/keep.db"});
    ASSERT_EQ(r.status, 0) << r.err;
    a.Remove("/build");
    EXPECT_EQ(Run().status, 0);
    EXPECT_FALSE(a.Exists("/build/evil.txt"));
    EXPECT_EQ(a.ReadFile("/outside/keep.db"), "outside");

    // The database directory as a link to elsewhere, and a link planted
    // under a member's name.
    a.Remove("/build");
    a.MakeDirs("/build");
    a.Symlink("/outside", "/build/disk-compatibility");
    a.Symlink("/outside", "/build/out");
    r = a.Run({"/bin/tar", "-cf", "/patch/DiskCompatibilityDB.tar", "-C", "/build", "disk-compatibility", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(a.ReadFile("/outside/keep.version"), "99\n");
    EXPECT_EQ(a.ReadFile("/outside/keep.db"), "outside");
    EXPECT_FALSE(a.Exists("/var/lib/disk-compatibility/keep.version"));
    EXPECT_TRUE(Logged("/patch/disk-compatibility is not a directory"));
}

// Started by a relative path, the tools still work in the patch directory.
TEST_F(DiskDb, RelativeProgramPath) {
    PackDatabases({{"rel.version", "2\n"}, {"rel.db", "db"}});
    EXPECT_EQ(Run("enu", "./updater", "/patch").status, 0);
    EXPECT_EQ(Read("rel.db"), "db");
    EXPECT_FALSE(a.Exists("/disk-compatibility"));
    EXPECT_EQ(ReadReport(), Finished(""));
}

}  // namespace
