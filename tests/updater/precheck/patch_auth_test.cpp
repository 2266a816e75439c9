// The pre-update check with a trust store: the patch's drive databases are
// installed only from an authentic patch; a forged one is a blocking entry
// of the report.
#include <gtest/gtest.h>

#include "support/signed_patch.h"
#include "tests/updater/precheck/fixture.h"

namespace {

using precheck_test::PreCheck;

class PreCheckAuth : public PreCheck {
protected:
    void SetUp() override {
        PreCheck::SetUp();
        a.WriteFile("/var/lib/disk-compatibility/cfg.version", "7\n");
        a.WriteFile("/var/lib/disk-compatibility/cfg.db", "old");
        PackDatabases({{"cfg.version", "8\n"}, {"cfg.db", "new"}});
        a.WriteFile("/etc.defaults/updater/trust.conf", testsupport::TrustStoreText(1, {&key}));
        ASSERT_EQ(a.RunFn([&] {
            return testsupport::SignPatch("/patch", {{&key}, 1, "ardo_x86_64_an920"});
        }).status, 0);
    }
    testsupport::TestKey key = testsupport::NewTestKey();
};

TEST_F(PreCheckAuth, SignedPatchInstallsTheDatabases) {
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(a.ReadFile("/var/lib/disk-compatibility/cfg.db"), "new");
}

TEST_F(PreCheckAuth, ForgedPatchBlocksWithTheDatabasesUntouched) {
    a.WriteFile("/patch/DiskCompatibilityDB.tar", a.ReadFile("/patch/DiskCompatibilityDB.tar") + "x");
    EXPECT_EQ(Run().status, 40);
    const std::string reason = "file DiskCompatibilityDB.tar has ";
    precheck_test::Report report = ReadReport();
    EXPECT_EQ(report["can_continue"], "no");
    EXPECT_EQ(report["reason"].rfind("The update package could not be authenticated and was not installed (" + reason, 0),
              0u) << report["reason"];
    EXPECT_EQ(a.ReadFile("/var/lib/disk-compatibility/cfg.db"), "old");
    EXPECT_EQ(a.ReadFile("/var/lib/disk-compatibility/cfg.version"), "7\n");
    EXPECT_FALSE(a.Exists("/patch/disk-compatibility"));
    int refusals = 0;
    for (const auto& line : testsupport::LogTexts(a.Syslog(), "updater"))
        refusals += line.rfind("patch refused: " + reason, 0) == 0;
    EXPECT_EQ(refusals, 1);
}

}  // namespace
