// The updater binary's start, command line and run mode choice, end to end.
#include <gtest/gtest.h>

#include <algorithm>

#include <regex>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/syslog_text.h"

namespace {

using appliance::Appliance;
using testsupport::LogTexts;

const char kStartLine[] = "Start of the updater...";
const char kStamp[] = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t)";

class UpdaterRun : public ::testing::Test {
protected:
    // Runs the updater with args; an installed system has "/initrd".
    appliance::RunResult Run(const std::vector<std::string>& args, bool installed = true) {
        if (installed)
            a.MakeDirs("/initrd");
        else
            a.Remove("/initrd");
        a.ClearSyslog();
        std::vector<std::string> argv = {appliance::UpdaterBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return a.Run(argv);
    }
    std::vector<std::string> Texts() { return LogTexts(a.Syslog(), "updater"); }
    std::string Progress() { return a.Exists("/tmp/update.progress") ? a.ReadFile("/tmp/update.progress") : "(none)"; }

    Appliance a;
};

TEST_F(UpdaterRun, HelpPrintsUsageAfterStartLines) {
    auto r = Run({"-h", "-z"});  // later options are not read
    EXPECT_EQ(r.status, 0);
    const std::string usage =
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
        " -g: for group update\n"
        " -v: specify an avaible volume for upgrade task.\n"
        " -x: decompress hda1.tgz to ArdoUpgrade.tar, default to mv hda1.tgz to ArdoUpgrade.tar.gz\n"
        " -d: specify an upd@ter path and check version of system on disk.\n"
        " -a: check the recover patch is available or not.\n"
        " -k: execute pre/post hook\n"
        " -f: update factory partition.\n"
        " -b: update bios.\n";
    // One banner line carrying the build year, then the nine usage lines.
    size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_search(r.out.substr(0, nl), std::regex(R"(\b20\d\d\b)"))) << r.out;
    EXPECT_EQ(r.out.substr(nl + 1), usage);
    EXPECT_EQ(Texts(), std::vector<std::string>{kStartLine});
    EXPECT_TRUE(std::regex_match(a.ReadFile("/var/log/ardoupdate.log"),
                                 std::regex(std::string(kStamp) + R"(Start of the update\.\.\.\n)")));
    EXPECT_EQ(Progress(), "(none)");
}

TEST_F(UpdaterRun, InvalidCommandLinesExit255WithProgressA21) {
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-z"}, "updater: invalid option [?]"},
        {{"-k"}, "updater: invalid option [?]"},
        {{"-v", "/volume2", "-k", "prepare"}, "updater: invalid option for -k [pre/post]"},
        {{"-k", "PRE"}, "updater: invalid option for -k [pre/post]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        a.WriteFile("/tmp/update.progress", "C:100:      xyz");
        auto r = Run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Progress(), "A:-21:      xyz");
        EXPECT_EQ(Texts(), (std::vector<std::string>{kStartLine, c.message}));
    }
}

TEST_F(UpdaterRun, PlantedProgressLinkIsNotFollowed) {
    a.WriteFile("/root/elsewhere", "precious");
    a.Symlink("/root/elsewhere", "/tmp/update.progress");
    auto r = Run({"-z"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(a.ReadFile("/root/elsewhere"), "precious");
}

TEST_F(UpdaterRun, FactoryAndBiosModesEnterTheSecondWord) {
    a.MakeDirs("/volume1/upd@te");
    a.WriteFile("/volume1/upd@te/stage2", "stage file\n");
    struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"-f", "/volume1/missing"}, 3, "fail to chdir, errno = 2, No such file or directory"},
        {{"-g", "-f", "/volume1/upd@te"}, 3, "fail to chdir, errno = 2, No such file or directory"},
        {{"-f/volume1/upd@te"}, 3, "fail to chdir, errno = 2, No such file or directory"},
        // Entered: the factory update runs there (and cannot decide here).
        {{"-f", "/volume1/upd@te"}, 0, "Failed to get HW version"},
        {{"-b", "/volume1/missing"}, 3, "fail to chdir, errno = 2, No such file or directory"},
        {{"-b", "/volume1/upd@te", "-z"}, 0, "Skip BIOS upgrade with this platform."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        auto r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(Texts(), (std::vector<std::string>{kStartLine, c.message}));
    }
    EXPECT_EQ(Progress(), "(none)");
}

TEST_F(UpdaterRun, ChoosesOneRunMode) {
    // No patch beside the program here: a full update is refused at its
    // admission (7); a group update has none and stops at the boot media.
    const char* full = "fail to analyze, error = 7";
    const char* group = "==== Start flash update ====";
    const char* recover = "fail to verify recover patch at /tmpRoot/.ardo/patch";
    struct {
        std::vector<std::string> args;
        bool installed;
        const char* message;  // the start of a line only the chosen mode logs
        int status = 255;
        const char* unit = "updater";
    } cases[] = {
        {{}, true, full, 7},
        {{"-g", "-x", "-s"}, true, group, 21},
        {{"-k", "pre"}, false, full, 7},
        // No strings file beside the program: the pre-update check ends at once.
        {{"-p"}, true, "Failed to get strings! ", 62, "updater_util"},
        {{"-p", "-k", "pre"}, true, "Failed to get strings! ", 62, "updater_util"},
        {{"-p"}, false, full, 7},
        {{"-k", "pre", "-a", "/tmpRoot"}, true, recover},
        {{"-a", "/tmpRoot"}, false, recover},
        // The disk check finds no disk to mount here.
        {{"-a", "/tmpRoot", "-d", "/volume1/upd@te"}, false, "fail to mount root partition at /tmpRoot", 5},
        {{"-d", "/volume1/upd@te"}, true, "Bad parameters: is network install: 0"},
    };
    for (const auto& c : cases) {
        std::string trace = c.installed ? "installed:" : "network install:";
        for (const auto& w : c.args) trace += " " + w;
        SCOPED_TRACE(trace);
        auto r = Run(c.args, c.installed);
        EXPECT_EQ(r.status, c.status);
        auto texts = Texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), kStartLine);
        auto modeTexts = LogTexts(a.Syslog(), c.unit);
        EXPECT_NE(std::find_if(modeTexts.begin(), modeTexts.end(),
                               [&](const std::string& t) { return t.rfind(c.message, 0) == 0; }),
                  modeTexts.end());
    }
}

TEST_F(UpdaterRun, NcqScriptRunsOnlyInNetworkInstall) {
    const std::string script = "/usr/ardo/etc/rc.d/J30DisableNCQ.sh";
    // Not executable: it runs through the shell.
    a.WriteFile(script, "echo \"$#\" >> /tmp/ncq.runs\nexit 0\n", 0644);
    // The first lines of a run: the full update is then refused at once.
    auto first = [this](size_t n) {
        auto texts = Texts();
        texts.resize(std::min(n, texts.size()));
        return texts;
    };
    const char* full = "fail to analyze, error = 7, No such file or directory";
    Run({}, true);
    EXPECT_FALSE(a.Exists("/tmp/ncq.runs"));
    EXPECT_EQ(first(2), (std::vector<std::string>{kStartLine, full}));

    Run({}, false);
    EXPECT_EQ(a.ReadFile("/tmp/ncq.runs"), "0\n");  // no arguments
    EXPECT_EQ(first(3), (std::vector<std::string>{kStartLine, "Disable NCQ done", full}));

    a.WriteFile(script, "echo \"$#\" >> /tmp/ncq.runs\nexit 1\n", 0644);
    auto r = Run({"-p"}, false);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(a.ReadFile("/tmp/ncq.runs"), "0\n0\n");
    EXPECT_EQ(first(2), (std::vector<std::string>{kStartLine, full}));
}

}  // namespace
