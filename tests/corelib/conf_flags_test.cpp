#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "corelib/conf_flags.h"
#include "corelib/error_log_set.h"
#include "corelib/file_key_value.h"
#include "tests/support/appliance.h"

// The flag queries read fixed appliance paths: they run in the simulated
// appliance, each scenario in a fresh process so that nothing is cached yet.

namespace {

using appliance::Appliance;

struct Query {
    const char* key;
    int (*fn)();
};

// The queries answered by the generic yes test, kept per process.
const Query kGenericQueries[] = {
    {"portcube", ALIBCIsPortcubeModel},
    {"supportraid", ALIBCConfSupportRaid},
    {"blockm2sata", ALIBCConfBlockM2Sata},
    {"root_on_isolated_disk", ALIBCConfRootOnIsolatedDisk},
    {"support_disk_compatibility", ALIBCConfSupportDiskCompatibility},
    {"support_disk_status_debug", ALIBCConfSupportDiskStatusDebug},
    {"support_multipath", ALIBCConfSupportMultipath},
    {"supportsas", ALIBCConfSupportSas},
    {"support_ardodrive_ability", ALIBCConfSupportArdoDriveAbility},
};

constexpr char kDefaults[] = "/etc.defaults/ardoinfo.conf";

std::string InfoFile(const std::string& value) {
    std::string text = "# factory settings\n";
    for (const Query& q : kGenericQueries) text += std::string(q.key) + "=\"" + value + "\"\n";
    return text;
}

// Every generic answer in table order, as "0"/"1" characters.
std::string Answers() {
    std::string out;
    for (const Query& q : kGenericQueries) out += q.fn() ? '1' : '0';
    return out;
}

void WriteInside(const char* path, const std::string& text) {
    FILE* fp = fopen(path, "we");
    if (!fp) _exit(90);
    fputs(text.c_str(), fp);
    fclose(fp);
}

TEST(ConfFlags, GenericYesQueriesAreKeptPerProcess) {
    Appliance app;
    struct Case {
        const char* file;   // content of the factory file, or null for none
        const char* answers;
    } cases[] = {
        {"yes", "111111111"},
        {"YeS", "111111111"},
        {"no", "000000000"},
        {"yess", "000000000"},
        {nullptr, "000000000"},
    };
    for (const Case& c : cases) {
        if (c.file) {
            app.WriteFile(kDefaults, InfoFile(c.file));
        } else {
            app.Remove(kDefaults);
        }
        auto r = app.RunFn([] {
            printf("%s", Answers().c_str());
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.answers) << (c.file ? c.file : "(no file)");
    }
    // Only one key set: each query reads its own key.
    app.WriteFile(kDefaults, "supportsas=yes\n");
    EXPECT_EQ(app.RunFn([] { return printf("%s", Answers().c_str()) > 0 ? 0 : 1; }).out, "000000010");

    // The first answer stays for the life of the process.
    app.WriteFile(kDefaults, InfoFile("yes"));
    auto r = app.RunFn([] {
        std::string first = Answers();
        WriteInside(kDefaults, InfoFile("no"));
        printf("%s %s", first.c_str(), Answers().c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "111111111 111111111");
    r = app.RunFn([] { return printf("%s", Answers().c_str()) > 0 ? 0 : 1; });
    EXPECT_EQ(r.out, "000000000");
}

TEST(ConfFlags, KelModelNeedsExactlyYes) {
    Appliance app;
    struct Case {
        const char* file;
        int answer;
    } cases[] = {
        {"kel_naos=yes\n", 1},
        {"kel_naos=\"yes\"\n", 1},
        {"kel_naos=YES\n", 0},
        {"kel_naos=yes-and-more-than-16\n", 0},
        {"other=yes\n", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        if (c.file) {
            app.WriteFile(kDefaults, c.file);
        } else {
            app.Remove(kDefaults);
        }
        EXPECT_EQ(app.RunFn([] { return ALIBCIsKelModel(); }).status, c.answer) << (c.file ? c.file : "(no file)");
    }
    app.WriteFile(kDefaults, "kel_naos=yes\n");
    auto r = app.RunFn([] {
        int first = ALIBCIsKelModel();
        WriteInside(kDefaults, "kel_naos=no\n");
        return first * 10 + ALIBCIsKelModel();
    });
    EXPECT_EQ(r.status, 11);
}

TEST(ConfFlags, DualHeadMarkers) {
    Appliance app;
    // The key decides when there is no marker, and leaves the matching one.
    app.WriteFile(kDefaults, "support_dual_head=\"YES\"\n");
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSupportDualHead(); }).status, 1);
    EXPECT_TRUE(app.Exists("/tmp/.dualhead"));
    EXPECT_EQ(app.ReadFile("/tmp/.dualhead"), "");
    EXPECT_FALSE(app.Exists("/tmp/.not.dualhead"));

    // A marker outweighs the key.
    app.WriteFile(kDefaults, "support_dual_head=no\n");
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSupportDualHead(); }).status, 1);
    app.Remove("/tmp/.dualhead");
    app.WriteFile(kDefaults, "support_dual_head=yes\n");
    app.WriteFile("/tmp/.not.dualhead", "");
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSupportDualHead(); }).status, 0);

    app.Remove("/tmp/.not.dualhead");
    app.WriteFile(kDefaults, "support_dual_head=no\n");
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSupportDualHead(); }).status, 0);
    EXPECT_TRUE(app.Exists("/tmp/.not.dualhead"));
    app.Remove("/tmp/.not.dualhead");
    app.Remove(kDefaults);
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSupportDualHead(); }).status, 0);
    EXPECT_TRUE(app.Exists("/tmp/.not.dualhead"));

    // Kept per process too: removing the marker changes nothing until the
    // next process.
    app.Remove("/tmp/.not.dualhead");
    app.WriteFile(kDefaults, "support_dual_head=yes\n");
    auto r = app.RunFn([] {
        int first = ALIBCConfSupportDualHead();
        unlink("/tmp/.dualhead");
        WriteInside(kDefaults, "support_dual_head=no\n");
        return first * 10 + ALIBCConfSupportDualHead();
    });
    EXPECT_EQ(r.status, 11);

    // A marker that cannot be created is logged and does not change the answer.
    app.Remove("/tmp/.dualhead");
    app.Remove("/tmp/.not.dualhead");
    app.WriteFile(kDefaults, "support_dual_head=yes\n");
    app.Symlink("/tmp/elsewhere", "/tmp/.dualhead");
    app.ClearSyslog();
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSupportDualHead(); }).status, 1);
    EXPECT_FALSE(app.Exists("/tmp/elsewhere"));
    bool logged = false;
    for (const std::string& m : app.SyslogMessages()) {
        logged |= m.find("conf_system_flags:") == 0 && m.find(" Failed to touch '/tmp/.dualhead'") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// Anyone may create a file in "/tmp": another user's marker, or a link to a
// file of root's, decides nothing; the key answers instead.
TEST(ConfFlags, MarkersOfOtherUsersDoNotCount) {
    Appliance app;
    app.WriteFile("/etc/ardoinfo.conf", "runsystemdr=yes\n");
    app.WriteFile("/tmp/.systemdr.not.running", "");
    app.Chown("/tmp/.systemdr.not.running");
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSystemDRRunning(); }).status, 1);
    EXPECT_TRUE(app.Exists("/tmp/.systemdr.running"));

    app.WriteFile(kDefaults, "support_dual_head=no\n");
    app.WriteFile("/tmp/root-file", "");
    app.Symlink("/tmp/root-file", "/tmp/.dualhead");
    app.Chown("/tmp/.dualhead");
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSupportDualHead(); }).status, 0);
    EXPECT_TRUE(app.Exists("/tmp/.not.dualhead"));
}

TEST(ConfFlags, SystemDisasterRecoveryByMarkerOnly) {
    Appliance app;
    constexpr char kCurrent[] = "/etc/ardoinfo.conf";
    app.WriteFile(kCurrent, "runsystemdr=yes\n");
    // The factory file does not count.
    app.WriteFile(kDefaults, "runsystemdr=no\n");
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSystemDRRunning(); }).status, 1);
    EXPECT_TRUE(app.Exists("/tmp/.systemdr.running"));

    // Nothing is kept in the process: the markers alone carry the answer.
    auto r = app.RunFn([] {
        int first = ALIBCConfSystemDRRunning();
        unlink("/tmp/.systemdr.running");
        WriteInside("/etc/ardoinfo.conf", "runsystemdr=no\n");
        int second = ALIBCConfSystemDRRunning();
        return first * 10 + second;
    });
    EXPECT_EQ(r.status, 10);
    EXPECT_TRUE(app.Exists("/tmp/.systemdr.not.running"));
    EXPECT_FALSE(app.Exists("/tmp/.systemdr.running"));

    app.WriteFile(kCurrent, "runsystemdr=yes\n");
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSystemDRRunning(); }).status, 0);   // the marker says no
    app.WriteFile("/tmp/.systemdr.running", "");
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSystemDRRunning(); }).status, 1);   // "running" wins
    app.Remove("/tmp/.systemdr.running");
    app.Remove("/tmp/.systemdr.not.running");
    app.Remove(kCurrent);
    EXPECT_EQ(app.RunFn([] { return ALIBCConfSystemDRRunning(); }).status, 0);
    EXPECT_TRUE(app.Exists("/tmp/.systemdr.not.running"));
}

}  // namespace

namespace {

TEST(ConfIsYes, AnswersYesOnlyForYesInAnyCase) {
    struct {
        const char* content;  // nullptr: no file
        int yes;
    } cases[] = {
        {"support_emmc_boot=\"yes\"\n", 1},
        {"support_emmc_boot=YES\n", 1},
        {"  support_emmc_boot = \"yEs\" \n", 1},
        {"support_emmc_boot=\"no\"\n", 0},
        {"support_emmc_boot=\"yess\"\n", 0},      // longer than the 5-byte buffer takes
        {"support_emmc_boot=\"yes please\"\n", 0},
        {"support_emmc_boot=\n", 0},
        {"#support_emmc_boot=\"yes\"\n", 0},
        {"other=\"yes\"\n", 0},
        {nullptr, 0},
    };
    appliance::Appliance a;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        if (c.content)
            a.WriteFile("/etc.defaults/ardoinfo.conf", c.content);
        else
            a.Remove("/etc.defaults/ardoinfo.conf");
        auto r = a.RunFn([] { return ALIBCConfIsYes("support_emmc_boot"); });
        EXPECT_EQ(r.status, c.yes);
    }
}

}  // namespace
