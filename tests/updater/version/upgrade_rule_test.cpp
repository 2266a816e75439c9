/*
 * Calls the upgrade rule with hand-built system and patch records inside an appliance and checks
 * what it returns, what it logs and which files it leaves behind. Sys and Patch build the records,
 * RunCheck makes the call through RunFn and folds return value and error code into one status, and
 * HasLine then searches the syslog. The table test takes a new appliance for each row, because it
 * also checks that files are absent. The update log test keeps one appliance over several calls,
 * to see that text already in the files survives.
 */
#include "updater/version/upgrade_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/appliance.h"

namespace {

UPDT_SYS_INFO Sys(int major, int minor, int build, const char* product = "") {
    UPDT_SYS_INFO s{};
    s.major = major;
    s.minor = minor;
    // The minor keeps two digits: 6 and 2 give 602, 4 and 99 give 499. Row names such as 602-7000
    // are this number and the build.
    s.versionNumber = major * 100 + minor % 100;
    s.buildNumber = build;
    // The phase shows in the update log when product is empty: 6, 2, phase 3 and build 25556 are
    // written as 6.2.3.25556.
    s.buildPhase = 3;
    snprintf(s.szProductVersion, sizeof(s.szProductVersion), "%s", product);
    return s;
}

// The minor is fixed at 1, so major 7 gives version number 701; fields not set here stay zero.
UPDT_PATCH_INFO Patch(int major, int build, const char* product = "7.1") {
    UPDT_PATCH_INFO p{};
    p.major = major;
    p.minor = 1;
    p.versionNumber = major * 100 + 1;
    p.buildNumber = build;
    snprintf(p.szProductVersion, sizeof(p.szProductVersion), "%s", product);
    return p;
}

// Runs the check inside the appliance: 0 when accepted, the code when
// refused, 255 for a refusal without a code.
int RunCheck(appliance::Appliance& a, const UPDT_SYS_INFO& sys, const UPDT_PATCH_INFO& patch, int network,
             int onDisk) {
    return a
        .RunFn([&] {
            int err = 0;
            int rc = UPDTCheckUpgradeRule(&sys, &patch, network, onDisk, &err);
            // 254 stands for a check that accepted and still set err. No test expects it, so such
            // a mix fails the comparison instead of passing for 0.
            if (rc == 0)
                return err == 0 ? 0 : 254;
            return err == 0 ? 255 : err;
        })
        .status;
}

// Only the start and the end of a log line are compared; what stands between them may vary. The
// size test must come first: on a line shorter than text the subtraction would wrap around and
// compare would throw.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0 &&
               l.rfind("updater_util:", 0) == 0;
    });
}

TEST(UpgradeRule, BuildOrderMajorAndOldReleases) {
    struct Case {
        const char* what;
        UPDT_SYS_INFO sys;
        UPDT_PATCH_INFO patch;
        int network, onDisk;
        // The status from RunCheck: 0 accepted, 10 refused for the build order, 13 for a major
        // version of 1, 20 for a release that must go through another one first.
        int want;
        const char* extramsg;  // nullptr: message file untouched
    };
    // A major of 1 is judged before the age of the release: with build 100 it still gives 13, not
    // 20. The network or on-disk flag lets an equal build through, but not an older one. The
    // refusal of an old release is lifted by the network flag and not by the on-disk one. The way
    // up goes in steps: build 5564 is sent to 5.2-5565, build 5565 to 6.0-7321, and 7321 is the
    // first build accepted.
    const Case cases[] = {
        {"equal build, running system", Sys(6, 2, 9000), Patch(7, 9000), 0, 0, 10, nullptr},
        {"equal build, network install", Sys(6, 2, 9000), Patch(7, 9000), 1, 0, 0, nullptr},
        {"equal build, on disk", Sys(6, 2, 9000), Patch(7, 9000), 0, 1, 0, nullptr},
        {"older patch, running", Sys(6, 2, 9000), Patch(7, 8999), 0, 0, 10, nullptr},
        {"older patch, network", Sys(6, 2, 9000), Patch(7, 8999), 1, 1, 10, nullptr},
        {"older patch, on disk", Sys(6, 2, 9000), Patch(7, 8999), 0, 1, 10, nullptr},
        {"newer patch", Sys(6, 2, 9000), Patch(7, 9001), 0, 0, 0, nullptr},
        {"system major 1", Sys(1, 0, 9000), Patch(7, 9999), 0, 0, 13, nullptr},
        {"patch major 1", Sys(6, 2, 9000), Patch(1, 9999), 1, 1, 13, nullptr},
        {"major 1 before the old release", Sys(1, 0, 100), Patch(7, 9999), 0, 0, 13, nullptr},
        {"602-7000", Sys(6, 2, 7000), Patch(7, 9999), 0, 0, 20, "Please upgrade to NAOS 6.0-7321 first."},
        {"602-7000 network", Sys(6, 2, 7000), Patch(7, 9999), 1, 0, 0, nullptr},
        {"602-7000 on disk", Sys(6, 2, 7000), Patch(7, 9999), 0, 1, 20, "Please upgrade to NAOS 6.0-7321 first."},
        {"500-5564", Sys(5, 0, 5564), Patch(7, 9999), 0, 0, 20, "Please upgrade to NAOS 5.2-5565 first."},
        {"500-5565", Sys(5, 0, 5565), Patch(7, 9999), 0, 0, 20, "Please upgrade to NAOS 6.0-7321 first."},
        {"499", Sys(4, 99, 4000), Patch(7, 9999), 0, 0, 20, "Please upgrade to NAOS 5.0 first."},
        {"403", Sys(4, 3, 4000), Patch(7, 9999), 0, 0, 20, "Please upgrade to NAOS 5.0 first."},
        {"402", Sys(4, 2, 4000), Patch(7, 9999), 0, 0, 20, "Please upgrade to NAOS 4.3 first."},
        {"201", Sys(2, 1, 1000), Patch(7, 9999), 0, 0, 20, "Please upgrade to NAOS 4.3 first."},
        {"200", Sys(2, 0, 1000), Patch(7, 9999), 0, 0, 20, "Please upgrade to NAOS 2.1 first."},
        {"7320", Sys(6, 2, 7320), Patch(7, 9999), 0, 0, 20, "Please upgrade to NAOS 6.0-7321 first."},
        {"7321", Sys(6, 2, 7321), Patch(7, 9999), 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        appliance::Appliance a;
        EXPECT_EQ(RunCheck(a, c.sys, c.patch, c.network, c.onDisk), c.want);
        if (c.extramsg) {
            EXPECT_EQ(a.ReadFile("/tmp/update.message"), std::string("extramsg=\"") + c.extramsg + "\"\n");
            EXPECT_TRUE(HasLine(a.SyslogMessages(), "orgNAOSVersion=" + std::to_string(c.sys.versionNumber)));
        } else {
            EXPECT_FALSE(a.Exists("/tmp/update.message"));
        }
        // Only an accepted upgrade writes to the update log.
        EXPECT_EQ(a.Exists("/var/log/ardoupdate.log"), c.want == 0);
        // Both build numbers are expected in the log whether the order check refused (10) or the
        // upgrade was accepted (0). For 13 and 20 nothing is asked about this line.
        if (c.want == 10 || c.want == 0) {
            EXPECT_TRUE(HasLine(a.SyslogMessages(), "orgBuildNumber = " + std::to_string(c.sys.buildNumber) +
                                                        ", newBuildNumber=" + std::to_string(c.patch.buildNumber)));
        }
        // The line names both majors, so the log shows which side was the 1.
        if (c.want == 13) {
            EXPECT_TRUE(HasLine(a.SyslogMessages(), "orgMajorVersion=" + std::to_string(c.sys.major) +
                                                        ", patch version: " + std::to_string(c.patch.major)));
        }
    }
}

TEST(UpgradeRule, UpdateLogLineInBothForms) {
    appliance::Appliance a;
    // Lines already in the log and the message file stay.
    a.WriteFile("/var/log/ardoupdate.log", "2026/01/01 00:00:00\tStart of the update...\n");
    a.WriteFile("/tmp/update.message", "other=\"x\"\n");
    // Two accepted upgrades, one with a product version and one without, add one line each to the
    // line already there.
    ASSERT_EQ(RunCheck(a, Sys(6, 2, 25556, "6.2.3-u1"), Patch(7, 42218, "7.1"), 0, 0), 0);
    ASSERT_EQ(RunCheck(a, Sys(6, 2, 25556), Patch(7, 42218, "7.1"), 1, 1), 0);
    std::string log = a.ReadFile("/var/log/ardoupdate.log");
    std::vector<std::string> lines;
    // Only text that ends in LF is collected. A last line without its LF would leave two entries,
    // and the size check below would stop the test before lines[2] is read.
    for (size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(log.substr(pos, nl - pos));
    ASSERT_EQ(lines.size(), 3u) << log;
    // "<date> <time>\t<text>"
    for (const std::string& l : lines)
        EXPECT_EQ(l.find('\t'), 19u) << l;
    EXPECT_EQ(lines[0], "2026/01/01 00:00:00\tStart of the update...");
    // The stamp takes 10 + 1 + 8 = 19 characters and the tab one more, so the text starts at 20.
    EXPECT_EQ(lines[1].substr(20), "Upgrade from version 6.2.3-u1.25556 to version 7.1.42218");
    // Without a product version: major, minor, build phase and build.
    EXPECT_EQ(lines[2].substr(20), "Upgrade from version 6.2.3.25556 to version 7.1.42218");
    // Accepted upgrades add nothing here; the refusal below appends its key after the existing
    // one.
    EXPECT_EQ(a.ReadFile("/tmp/update.message"), "other=\"x\"\n");

    // A refusal for an old release keeps the other keys of the message file.
    EXPECT_EQ(RunCheck(a, Sys(6, 2, 7000), Patch(7, 9999), 0, 0), 20);
    EXPECT_EQ(a.ReadFile("/tmp/update.message"),
              "other=\"x\"\nextramsg=\"Please upgrade to NAOS 6.0-7321 first.\"\n");
}

TEST(UpgradeRule, MissingArgumentsAndModelMatch) {
    appliance::Appliance a;
    UPDT_SYS_INFO sys = Sys(6, 2, 9000);
    UPDT_PATCH_INFO patch = Patch(7, 9001);
    int status = a.RunFn([&] {
                      int err = 0;
                      // Each missing argument must give -1. Returning err afterwards also checks
                      // that these calls left it at 0, so status 0 covers both.
                      if (UPDTCheckUpgradeRule(nullptr, &patch, 0, 0, &err) != -1 ||
                          UPDTCheckUpgradeRule(&sys, nullptr, 0, 0, &err) != -1 ||
                          UPDTCheckUpgradeRule(&sys, &patch, 0, 0, nullptr) != -1)
                          return 1;
                      return err;
                  })
                     .status;
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(HasLine(a.SyslogMessages(), "bad parameters"));

    // The "bad parameters" lines must go, because the end of the test counts the log lines
    // exactly.
    a.ClearSyslog();
    // 128 characters are what the comparison looks at: with x or y as the 129th character the two
    // models still match.
    std::string base(128, 'm');
    status = a.RunFn([&] {
                  int matches = 0;
                  // One bit for each comparison, so a wrong status tells which one went wrong; 1 |
                  // 2 means the first two matched and the last two did not.
                  matches |= UPDTIsSameModel(base.c_str(), base.c_str()) ? 1 : 0;
                  matches |= UPDTIsSameModel((base + "x").c_str(), (base + "y").c_str()) ? 2 : 0;
                  matches |= UPDTIsSameModel("ardo_a", "ardo_b") ? 4 : 0;
                  matches |= UPDTIsSameModel("ardo", "ardo_b") ? 8 : 0;
                  return matches;
              })
                 .status;
    EXPECT_EQ(status, 1 | 2);
    std::vector<std::string> log = a.SyslogMessages();
    EXPECT_TRUE(HasLine(log, "Org Unique = [ardo_a], New Unique=[ardo_b]"));
    EXPECT_TRUE(HasLine(log, "Org Unique = [ardo], New Unique=[ardo_b]"));
    // One line for each mismatch; a match logs nothing.
    EXPECT_EQ(log.size(), 2u);
}

}  // namespace
