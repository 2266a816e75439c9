// Installing the patch's drive compatibility databases during a pre-update
// check run. The archive is unpacked in a private working directory of the
// run ("/tmp/updater-diskdb.XXXXXX"); the patch directory stays as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "support/tree_listing.h"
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
    // A log line "<before><working directory><after>".
    bool LoggedInWork(const std::string& before, const std::string& after) {
        const std::string dir = "/tmp/updater-diskdb.";
        const size_t name = before.size() + dir.size();
        for (const auto& line : Log()) {
            if (line.size() != name + 6 + after.size() || line.compare(0, before.size(), before) != 0 ||
                line.compare(before.size(), dir.size(), dir) != 0 || line.compare(name + 6, after.size(), after) != 0)
                continue;
            bool random = true;
            for (size_t i = name; i < name + 6; ++i) random &= isalnum(static_cast<unsigned char>(line[i])) != 0;
            if (random) return true;
        }
        return false;
    }
    // Run, then check that the patch directory is as it was and that no
    // working directory is left.
    appliance::RunResult RunLeavingThePatch(const std::string& lang = "enu", const std::string& prog = "/patch/updater",
                                            const std::string& cwd = "/") {
        std::string before = testsupport::TreeListing(a, "/patch");
        appliance::RunResult r = Run(lang, prog, cwd);
        EXPECT_EQ(testsupport::TreeListing(a, "/patch"), before);
        EXPECT_EQ(a.Run({"/usr/bin/find", "/tmp", "-name", "updater-diskdb.*"}).out, "");
        return r;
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
    EXPECT_EQ(RunLeavingThePatch().status, 0);
    EXPECT_EQ(Read("same.version"), "7\n");
    EXPECT_EQ(Read("same.db"), "old same");
    EXPECT_EQ(Read("older.version"), "8 built today\n");
    EXPECT_EQ(Read("older.db"), "new older");
    EXPECT_EQ(Read("broken.version"), "7\n");
    EXPECT_EQ(Read("broken.db"), "old broken");
    EXPECT_EQ(Read("fresh.version"), "1\n");
    EXPECT_EQ(Read("fresh.db"), "new fresh");
    EXPECT_TRUE(LoggedInWork("Fail to fscanf from ", "/disk-compatibility/broken.version"));
}

// A database that cannot be moved keeps its old version number out of the
// way, so that the next run offers it again.
TEST_F(DiskDb, FailedDatabaseMoveIsRetriedNextRun) {
    Installed("cfg", "7\n", "old");
    PackDatabases({{"cfg.version", "8\n"}});   // the database is missing
    EXPECT_EQ(RunLeavingThePatch().status, 0);
    EXPECT_TRUE(LoggedInWork("Fail to update /var/lib/disk-compatibility/cfg.db with ", "/disk-compatibility/cfg.db"));
    EXPECT_EQ(Read("cfg.version"), "(none)");
    EXPECT_EQ(Read("cfg.db"), "old");
    PackDatabases({{"cfg.version", "8\n"}, {"cfg.db", "new"}});
    EXPECT_EQ(RunLeavingThePatch().status, 0);
    EXPECT_EQ(Read("cfg.version"), "8\n");
    EXPECT_EQ(Read("cfg.db"), "new");
}

TEST_F(DiskDb, ArchiveThatDoesNotExtractSkipsTheDriveCheck) {
    AddDrive("sata1", "AB12");   // no database: would warn
    a.WriteFile("/patch/DiskCompatibilityDB.tar", "not an archive");
    EXPECT_EQ(RunLeavingThePatch().status, 0);
    EXPECT_EQ(ReadReport(), Finished(""));
    bool untarLogged = false;
    for (const auto& line : Log()) untarLogged |= line.rfind("untar fail: ", 0) == 0;
    EXPECT_TRUE(untarLogged);
    // An archive without version files still leads to the drive check.
    PackDatabases({{"README", "nothing"}});
    EXPECT_EQ(RunLeavingThePatch().status, 62);
    EXPECT_EQ(ReadReport(), Finished("DISKFW<br>"));
    EXPECT_TRUE(LoggedInWork("fail to glob ", "/disk-compatibility/*.version"));
}

// Nothing outside the working directory is written or taken by the
// extraction, whatever the archive holds.
TEST_F(DiskDb, ExtractionStaysInTheWorkingDirectory) {
    a.WriteFile("/outside/keep.version", "99\n");
    a.WriteFile("/outside/keep.db", "outside");
    // A member that climbs out of the directory.
    a.WriteFile("/build/evil.txt", "evil");
    auto r = a.Run({"/bin/tar", "-cf", "/patch/DiskCompatibilityDB.tar", "-C", "/build", "-P", "../build/evil.txt",
                    "/outside/keep.db"});
    ASSERT_EQ(r.status, 0) << r.err;
    a.Remove("/build");
    EXPECT_EQ(RunLeavingThePatch().status, 0);
    EXPECT_FALSE(a.Exists("/build/evil.txt"));
    EXPECT_FALSE(a.Exists("/tmp/build"));   // beside the working directory
    EXPECT_EQ(a.ReadFile("/outside/keep.db"), "outside");

    // The database directory as a link to elsewhere, and a link planted
    // under a member's name.
    a.Remove("/build");
    a.MakeDirs("/build");
    a.Symlink("/outside", "/build/disk-compatibility");
    a.Symlink("/outside", "/build/out");
    r = a.Run({"/bin/tar", "-cf", "/patch/DiskCompatibilityDB.tar", "-C", "/build", "disk-compatibility", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RunLeavingThePatch().status, 0);
    EXPECT_EQ(a.ReadFile("/outside/keep.version"), "99\n");
    EXPECT_EQ(a.ReadFile("/outside/keep.db"), "outside");
    EXPECT_FALSE(a.Exists("/var/lib/disk-compatibility/keep.version"));
    EXPECT_TRUE(LoggedInWork("", "/disk-compatibility is not a directory"));
}

// A "/tmp" that others may write and that is not sticky would let another
// user move the working directory away and put theirs in its place: the
// archive is then not unpacked, and the drive check is skipped.
TEST_F(DiskDb, NoWorkingDirectoryWhereOthersCouldSwapIt) {
    PackDatabases({{"cfg.version", "2\n"}, {"cfg.db", "db"}});
    AddDrive("sata1", "AB12");   // no database: would warn
    ASSERT_EQ(a.Run({"/bin/chmod", "0777", "/tmp"}).status, 0);
    EXPECT_EQ(RunLeavingThePatch().status, 0);
    EXPECT_TRUE(Logged("Failed to make a working directory in /tmp, errno=Operation not permitted"));
    EXPECT_EQ(Read("cfg.db"), "(none)");
    EXPECT_EQ(ReadReport(), Finished(""));
}

// The databases moved into the system are root's, closed to others,
// whatever owner and mode the archive recorded.
TEST_F(DiskDb, InstalledDatabasesAreRootsWhateverTheArchiveSays) {
    a.WriteFile("/build/disk-compatibility/cfg.version", "3\n");
    a.WriteFile("/build/disk-compatibility/cfg.db", "db");
    auto r = a.Run({"/bin/tar", "-cf", "/patch/DiskCompatibilityDB.tar", "--owner=1000", "--group=1000",
                    "--mode=06777", "-C", "/build", "disk-compatibility"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RunLeavingThePatch().status, 0);
    EXPECT_EQ(a.Run({"/usr/bin/stat", "-c", "%u %g %a", std::string(kInstalled) + "cfg.version",
                     std::string(kInstalled) + "cfg.db"}).out, "0 0 755\n0 0 755\n");
}

// Started by a relative path, the tools still work in the patch directory.
TEST_F(DiskDb, RelativeProgramPath) {
    PackDatabases({{"rel.version", "2\n"}, {"rel.db", "db"}});
    EXPECT_EQ(RunLeavingThePatch("enu", "./updater", "/patch").status, 0);
    EXPECT_EQ(Read("rel.db"), "db");
    EXPECT_FALSE(a.Exists("/disk-compatibility"));
    EXPECT_EQ(ReadReport(), Finished(""));
}

}  // namespace
