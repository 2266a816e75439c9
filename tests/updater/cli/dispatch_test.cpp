// The updater binary's start, command line and run mode choice, end to end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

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

// Every mode that reads a patch directory refuses one that another user
// planted: "/tmp/upd@te" of a full update started by a bare name with the
// volume "/tmp" (as on eMMC models), "." of -p started by a bare name, and
// the words of -f and -b (-d: version/disk_check_test). Nothing of the user's runs or is read.
TEST_F(UpdaterRun, PlantedPatchDirectoryIsRefusedInEveryMode) {
    a.InstallUpdater("/usr/sbin/updater");
    auto plant = [&](const std::string& dir) {
        a.Remove(dir);
        a.MakeDirs(dir + "/texts/enu");
        a.InstallScript(dir + "/updater_manutil", "id -u > /tmp/manutil.ran\n");
        a.WriteFile(dir + "/texts/enu/strings", "leading_note=\"<img src=x onerror=alert(1)>\"\n");
        for (const char* f : {"/updater_manutil", "/texts/enu/strings", "/texts/enu", "/texts", ""}) a.Chown(dir + f);
    };
    // Started as "updater" (found through PATH) from cwd.
    auto runBare = [&](const std::string& cwd, std::vector<std::string> args) {
        a.ClearSyslog();
        return a.RunFn([cwd, args] {
            std::vector<char*> argv = {const_cast<char*>("updater")};
            for (const auto& w : args) argv.push_back(const_cast<char*>(w.c_str()));
            argv.push_back(nullptr);
            if (chdir(cwd.c_str()) != 0) return 126;
            execv("/usr/sbin/updater", argv.data());
            return 127;
        });
    };
    const std::string refused = "Refused patch directory /tmp/upd@te: /tmp/upd@te belongs to uid 1000";
    struct {
        const char* name;
        std::function<appliance::RunResult()> run;
        const char* refusal;
    } cases[] = {
        {"full update", [&] { return runBare("/", {"-g", "-v", "/tmp"}); }, refused.c_str()},
        {"-p", [&] { return runBare("/tmp/upd@te", {"-p"}); },
         "Refused patch directory .: /tmp/upd@te belongs to uid 1000"},
        {"-f", [&] { return Run({"-f", "/tmp/upd@te"}); }, refused.c_str()},
        {"-b", [&] { return Run({"-b", "/tmp/upd@te"}); }, refused.c_str()},
    };
    a.MakeDirs("/initrd");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant("/tmp/upd@te");
        a.Remove("/tmp/update.progress");
        a.WriteFile("/tmp/customized_reason", "old report\n");
        auto r = c.run();
        EXPECT_EQ(r.status, 3) << r.err;
        std::vector<std::string> texts = LogTexts(a.Syslog(), "updater");
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.refusal), texts.end());
        EXPECT_FALSE(a.Exists("/tmp/manutil.ran"));
        if (std::string(c.name) == "full update") {
            EXPECT_EQ(Progress().substr(0, 10), "A:-3:     ");
        }
        // The pre-update check leaves no report, neither the old one nor one
        // with the user's texts.
        if (std::string(c.name) == "-p") {
            EXPECT_FALSE(a.Exists("/tmp/customized_reason"));
        }
    }

    // The same directory as root's, closed to others: the full update runs
    // the patch's tool there.
    plant("/tmp/upd@te");
    for (const char* f : {"/updater_manutil", "/texts/enu/strings", "/texts/enu", "/texts", ""})
        a.Chown(std::string("/tmp/upd@te") + f, 0);
    runBare("/", {"-g", "-v", "/tmp"});
    ASSERT_TRUE(a.Exists("/tmp/manutil.ran"));
    EXPECT_EQ(a.ReadFile("/tmp/manutil.ran"), "0\n");
}

// "<type> <uid> <mode>" of an entry of the appliance, not following a link.
std::string EntryOf(Appliance& a, const std::string& path) {
    return a.RunFn([path] {
                 struct stat st;
                 if (lstat(path.c_str(), &st) != 0) return printf("none"), 0;
                 printf("%s %u %o", S_ISDIR(st.st_mode) ? "dir" : "other", static_cast<unsigned>(st.st_uid),
                        st.st_mode & 07777);
                 return 0;
             })
        .out;
}

// Whatever the caller's umask, the run has its own: the tools it starts get
// 022, the mount points are root's with mode 0700, and a FAT boot partition
// is mounted with files of root's closed to everyone else (the kernel here
// has no FAT: the options are read from the mount call).
TEST_F(UpdaterRun, ModesDoNotFollowTheCallersUmask) {
    a.MakeDirs("/volume1/upd@te");
    a.InstallUpdater("/volume1/upd@te/updater");
    a.InstallScript("/volume1/upd@te/updater_manutil", "umask > /tmp/manutil.umask\n");
    a.SetKernelFile("ardo_install_flag", "0");
    a.AddBlockDevice("/dev/ardoboot2", 8 << 20, "vfat");
    a.MakeDirs("/initrd");
    for (mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        a.Remove("/tmp/bootmnt");
        a.Remove("/tmpRoot");
        a.ClearSyslog();
        // A group update: no admission; the boot partition cannot be mounted.
        auto r = a.RunFn([mask] {
            umask(mask);
            appliance::WithoutLeakCheck();
            const char* argv[] = {"strace", "-f", "-qq", "-s", "128", "-e", "trace=mount", "-o", "/tmp/mounts.trace",
                                  "/volume1/upd@te/updater", "-g", nullptr};
            execv("/usr/bin/strace", const_cast<char**>(argv));
            return 127;
        });
        EXPECT_EQ(r.status, 21) << r.err;
        EXPECT_EQ(a.ReadFile("/tmp/manutil.umask"), "0022\n");
        EXPECT_EQ(EntryOf(a, "/tmp/bootmnt"), "dir 0 700");
        std::string trace = a.ReadFile("/tmp/mounts.trace");
        EXPECT_TRUE(std::regex_search(trace, std::regex(R"(mount\("/dev/ardoboot2", "/proc/self/fd/[0-9]+", "vfat", )"
                                                        R"(MS_SILENT, "uid=0,gid=0,fmask=0077,dmask=0077"\) = -1 ENODEV)")))
            << trace;

        // The disk check makes "/tmpRoot" before it mounts there (no disk
        // here).
        a.Remove("/initrd");
        r = a.RunFn([mask] {
            umask(mask);
            const char* argv[] = {"/volume1/upd@te/updater", "-d", "/volume1/upd@te", nullptr};
            execv(argv[0], const_cast<char**>(argv));
            return 127;
        });
        a.MakeDirs("/initrd");
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(EntryOf(a, "/tmpRoot"), "dir 0 700");
    }
}

// The tools run as root get a fixed environment: no loader variables, no
// search path or IFS of the caller's; a program another user planted in a
// directory the caller put on PATH does not run.
TEST_F(UpdaterRun, ToolsGetAFixedEnvironment) {
    a.MakeDirs("/volume1/upd@te");
    a.InstallUpdater("/volume1/upd@te/updater");
    a.InstallScript("/volume1/upd@te/updater_manutil", "tr '\\0' '\\n' < /proc/$$/environ > /tmp/manutil.env\nmarker\n");
    a.InstallScript("/tmp/evil/marker", "id -u > /tmp/evil.ran\n");
    a.Chown("/tmp/evil/marker");
    a.Chown("/tmp/evil");
    a.MakeDirs("/initrd");
    appliance::RunOptions opts;
    opts.env = {{"LD_PRELOAD", "/tmp/evil/evil.so"},
                {"LD_LIBRARY_PATH", "/tmp/evil"},
                {"PATH", "/tmp/evil:/usr/sbin:/usr/bin:/sbin:/bin"},
                {"IFS", "x"}};
    a.ClearSyslog();
    a.Run({"/volume1/upd@te/updater", "-g"}, opts);
    EXPECT_EQ(a.ReadFile("/tmp/manutil.env"), "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/ardo/sbin:/usr/ardo/bin\n");
    EXPECT_FALSE(a.Exists("/tmp/evil.ran"));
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
