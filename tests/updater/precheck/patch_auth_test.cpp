// The pre-update check with a trust store: nothing of the patch is read
// before it is authenticated, a refusal is a blocking entry of the report in
// the program's own words, and a run leaves the patch as it was signed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/signed_patch.h"
#include "support/tree_listing.h"
#include "tests/updater/precheck/fixture.h"

namespace {

using precheck_test::PreCheck;

constexpr char kNotAuthentic[] = "The update package could not be authenticated. The update cannot continue.";

class PreCheckAuth : public PreCheck {
protected:
    void SetUp() override {
        PreCheck::SetUp();
        a.WriteFile("/var/lib/disk-compatibility/cfg.version", "7\n");
        a.WriteFile("/var/lib/disk-compatibility/cfg.db", "old");
        PackDatabases({{"cfg.version", "8\n"}, {"cfg.db", "new"}});
        a.WriteFile("/etc.defaults/updater/trust.conf", testsupport::TrustStoreText(1, {&key}));
        a.WriteFile("/etc.defaults/updater/rollback.minimum", "1\n");
        ASSERT_EQ(a.RunFn([&] {
            return testsupport::SignPatch("/patch", {{&key}, 1, "ardo_x86_64_an920"});
        }).status, 0);
    }
    std::vector<std::string> Refusals() {
        std::vector<std::string> out;
        for (const auto& line : testsupport::LogTexts(a.Syslog(), "updater"))
            if (line.rfind("patch refused: ", 0) == 0) out.push_back(line.substr(15));
        return out;
    }
    testsupport::TestKey key = testsupport::NewTestKey();
};

TEST_F(PreCheckAuth, SignedPatchInstallsTheDatabases) {
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(a.ReadFile("/var/lib/disk-compatibility/cfg.db"), "new");
}

// The upgrade machinery runs -p before the update, and may run it again:
// once the databases are in (the installed ones then at the patch's
// version) the patch is still the one that was signed.
TEST_F(PreCheckAuth, RunsAgainOnTheSamePatchAndLeavesItAsSigned) {
    const std::string signedTree = testsupport::TreeListing(a, "/patch");
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(Run().status, 0);
        EXPECT_EQ(ReadReport(), Finished(""));
        EXPECT_TRUE(Refusals().empty());
        EXPECT_EQ(a.ReadFile("/var/lib/disk-compatibility/cfg.db"), "new");
        EXPECT_EQ(testsupport::TreeListing(a, "/patch"), signedTree);
    }
    EXPECT_EQ(a.Run({"/patch/updater", "--verify", "/patch"}).status, 0);
}

// A patch changed after signing is refused before any of its files is
// read: no check runs (no tool is asked), the databases stay, and the
// report holds the program's own text, never one of the patch (its
// strings, its "VERSION", a file name in the refusal's reason).
TEST_F(PreCheckAuth, UnsignedChangesAreRefusedBeforeTheyAreRead) {
    const std::string script = "<script>alert(1)</script>";
    struct Case {
        const char* name;
        std::function<void()> forge;
        std::string reason;
    } cases[] = {
        {"strings",
         [&] {
             std::map<std::string, std::string> texts = precheck_test::Texts();
             for (auto& entry : texts) entry.second = script;
             WriteStrings(texts);
         },
         "file texts/enu/strings has "},
        {"VERSION",
         [&] {
             std::string v = a.ReadFile("/patch/VERSION");
             a.WriteFile("/patch/VERSION", v.replace(v.find("7.1"), 3, script));
         },
         "file VERSION has "},
        {"file added", [&] { a.WriteFile("/patch/texts/<img src=x onerror=alert(1)>", "x"); },
         "file texts/<img src=x onerror=alert(1)> is not listed"},
        {"databases", [&] { PackDatabases({{"cfg.version", "9\n"}, {"cfg.db", script}}); },
         "file DiskCompatibilityDB.tar "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.Remove("/patch");
        a.Remove("/tmp/calls");
        SetUp();
        SetSystem(502, 5022);   // the release check would block with a text of the strings
        c.forge();
        EXPECT_EQ(Run().status, 40);
        EXPECT_EQ(ReadReport(), Blocked(kNotAuthentic));
        EXPECT_EQ(a.ReadFile("/tmp/customized_reason").find('<'), std::string::npos);
        EXPECT_EQ(Calls(), "");
        EXPECT_FALSE(a.Exists("/tmp/update.message"));
        EXPECT_EQ(a.ReadFile("/var/lib/disk-compatibility/cfg.db"), "old");
        EXPECT_EQ(a.ReadFile("/var/lib/disk-compatibility/cfg.version"), "7\n");
        std::vector<std::string> refusals = Refusals();
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].rfind(c.reason, 0), 0u) << refusals[0];
    }
}

}  // namespace
