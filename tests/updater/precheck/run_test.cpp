// The pre-update check run (-p), end to end with the updater binary.
#include "updater/precheck/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/updater/precheck/fixture.h"

namespace {

using precheck_test::Item;
using precheck_test::PreCheck;
using precheck_test::Report;

// The baseline for the other tests: the defaults of SetUp give status 0 and an empty reason. A
// patch without a disk database archive is merely logged.
TEST_F(PreCheck, NothingFound) {
    auto r = Run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadReport(), Finished(""));
    EXPECT_EQ(Calls(), "dnaosctl --check-dnaos-exist\n");   // no cluster: the package tool is not asked
    EXPECT_TRUE(Logged("/patch/DiskCompatibilityDB.tar does not exist"));
}

// The node lacks "/tmp/ha_role_active", so the run ends with status 0 before its checks. The
// planted report must survive byte for byte, which is why the raw file is compared.
TEST_F(PreCheck, PassiveClusterNodeLeavesTheOldReport) {
    a.WriteFile("/tmp/.ha.running", "");
    a.WriteFile("/tmp/customized_reason", "can_continue=no\nreason=old\n");
    Install("MediaDeck", "1.0-100");   // would block on an active node
    auto r = Run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(a.ReadFile("/tmp/customized_reason"), "can_continue=no\nreason=old\n");
    EXPECT_EQ(Calls(), "");
}

// The report tells the user whether to go on, from "/tmp": whatever another
// user planted at its name (here a directory tree) goes, and the report is a
// file of root's that nobody else may change, whatever the umask.
TEST_F(PreCheck, ReportIsRootsWhateverWasPlanted) {
    // Runs as uid 1000 so that the planted tree belongs to another user. The subdirectory keeps it
    // from being empty, so neither a plain unlink nor an rmdir could clear the name.
    auto plant = a.Run({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/bin/mkdir", "-p",
                        "/tmp/customized_reason/sub"});
    ASSERT_EQ(plant.status, 0) << plant.err;
    auto r = a.RunFn([] {
        // The umask survives execv. With 0 it masks nothing, so the 644 expected below has to come
        // from the updater itself.
        umask(0);
        char prog[] = "/patch/updater", check[] = "-p", langOption[] = "-l", lang[] = "enu";
        char* argv[] = {prog, check, langOption, lang, nullptr};
        execv(prog, argv);
        // Reached only if execv fails; 127 then shows up as the status instead of a false success.
        return 127;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadReport(), Finished(""));
    EXPECT_EQ(a.Run({"/usr/bin/stat", "-c", "%u %a %F", "/tmp/customized_reason"}).out, "0 644 regular file\n");
}

TEST_F(PreCheck, StringsOfTheLanguageMissing) {
    // An old report that allows the update must not outlive a run that could not do its checks, or
    // the user would be told to go on. The run therefore ends with status 62 and no report.
    a.WriteFile("/tmp/customized_reason", "can_continue=yes\nreason=\n");
    auto r = Run("fre");
    EXPECT_EQ(r.status, 62);
    EXPECT_EQ(ReadReport(), Report({{"(none)", ""}}));
    EXPECT_EQ(Calls(), "");
    // A language code is a name, never a way to another directory.
    a.WriteFile("/patch/texts/strings", "must_read_description_short=x\n");
    EXPECT_EQ(Run("..").status, 62);
    // Joined to "/patch/texts/", the code "../enu" leads to this very file. Status 62 thus shows
    // that the code was refused, not that a file was missing.
    a.WriteFile("/patch/enu/strings", "must_read_description_short=x\n");
    EXPECT_EQ(Run("../enu").status, 62);
    EXPECT_EQ(ReadReport(), Report({{"(none)", ""}}));
}

// Each hard check alone. MediaDeck (the last hard check) is installed in a
// version that blocks, so a reason other than its own shows that the run
// stopped at the first finding; the tools record whether later checks ran.
TEST_F(PreCheck, EachHardCheckBlocksAlone) {
    // The closing field is the log line that ends the blocked run. dnaosAsked tells whether the
    // run got as far as the virtual-system check: false for the four cases ahead of it, true for
    // that check and for MediaDeck after it.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string reason;
        const char* closing;
        bool dnaosAsked;
    } cases[] = {
        {"release", [&] { SetSystem(502, 5022); }, "Go to NAOS 5.2-5565 first", "Version not enough", false},
        {"ldap",
         [&] {
             // The LDAP check needs a cluster and a system no newer than 6.2 build 15016, so the
             // case sets both. An auto_start of "pause" blocks here just as "yes" does in other
             // tests.
             ActiveClusterNode();
             SetSystem(602, 15016);
             a.WriteFile("/usr/ardo/etc/ardoservice.d/ldap-server.cfg",
                         R"({"auto_start": "pause", "init_job_map": {"upstart": ["ldap"]}})");
         },
         "LDAP<br>", "Failed to check ldap server enable state.", false},
        {"cluster package",
         [&] {
             ActiveClusterNode();
             // The script's exit status is that of its last test, so "version ExaPool" alone
             // succeeds and ExaPool is the package named in the reason.
             a.InstallScript("/usr/ardo/bin/ardopkg",
                             "echo \"ardopkg $*\" >> /tmp/calls\n[ \"$1 $2\" = \"version ExaPool\" ]\n");
         },
         "Not on a cluster: ExaPool", "Failed to check if any conflict pkg exists.", false},
        {"disaster recovery", [&] { a.WriteFile("/tmp/.systemdr.running", ""); }, "DR<br>",
         "Failed to upgrade due to some reason in NimbusDR.", false},
        {"virtual systems",
         [&] {
             a.InstallScript("/var/packages/Docker/target/tool/dnaosctl",
                             "echo \"dnaosctl $*\" >> /tmp/calls\nexit 0\n");
         },
         "DNAOS", "Failed to upgrade because DNAOS exists.", true},
        {"mediadeck", [] {}, "Update MediaDeck before NAOS, then NAOS", "Version not enough: MediaDeck", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings back the system version and the tool scripts that the previous case replaced.
        // What SetUp does not undo is removed next: cluster and recovery markers, recorded calls
        // and the LDAP configuration.
        SetUp();
        a.Remove("/tmp");
        a.MakeDirs("/tmp", 01777);
        a.Remove("/usr/ardo/etc/ardoservice.d");
        // Comes before c.setup() and stays in place for every case, so the last case needs no
        // setup of its own.
        Install("MediaDeck", "2.4.3-1554");
        c.setup();
        auto r = Run();
        EXPECT_EQ(r.status, 62);
        EXPECT_EQ(ReadReport(), Blocked(c.reason));
        EXPECT_TRUE(Logged(c.closing));
        // Looks for dnaosctl alone, because on a cluster ardopkg may rightly have been called
        // before the run stopped.
        EXPECT_EQ(Calls().find("dnaosctl") != std::string::npos, c.dnaosAsked) << Calls();
    }
}

// The manual override of the disaster-recovery block lies in "/tmp": root's
// lets the run go on, another user's (or a link to root's) does not.
TEST_F(PreCheck, DisasterRecoveryOverrideCountsOnlyAsRoots) {
    struct {
        const char* name;
        std::function<void()> plant;
        int status;
    } cases[] = {
        {"root's override", [&] { a.WriteFile("/tmp/.skip_dr_upgrade_check", ""); }, 0},
        {"another user's override",
         [&] {
             a.WriteFile("/tmp/.skip_dr_upgrade_check", "");
             a.Chown("/tmp/.skip_dr_upgrade_check");
         },
         62},
        {"a link to a file of root's",
         [&] {
             // The file behind the link was written by root, so following the link to judge the
             // override would be wrong: the link itself is not root's override.
             a.WriteFile("/tmp/root-file", "");
             a.Symlink("/tmp/root-file", "/tmp/.skip_dr_upgrade_check");
             a.Chown("/tmp/.skip_dr_upgrade_check");
         },
         62},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the override of the previous case too; root's from the first case would
        // otherwise let the later ones pass.
        a.Remove("/tmp");
        a.MakeDirs("/tmp", 01777);
        a.WriteFile("/tmp/.systemdr.running", "");
        c.plant();
        auto r = Run();
        EXPECT_EQ(r.status, c.status);
        if (c.status != 0) {
            EXPECT_EQ(ReadReport(), Blocked("DR<br>"));
        }
    }
}

// First run: the LDAP server is on, the build is old enough to block and ardopkg reports every
// package as installed. Either finding would block on a cluster, so status 0 shows that both
// checks were skipped.
TEST_F(PreCheck, ClusterChecksOnlyOnACluster) {
    SetSystem(602, 15016);
    a.WriteFile("/usr/ardo/etc/ardoservice.d/ldap-server.cfg",
                R"({"auto_start": "yes", "init_job_map": {"upstart": ["ldap"]}})");
    a.InstallScript("/usr/ardo/bin/ardopkg", "echo \"ardopkg $*\" >> /tmp/calls\nexit 0\n");
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(Calls().find("ardopkg"), std::string::npos);
    // On a cluster of a newer release the LDAP server does not block.
    ActiveClusterNode();
    // One build above 15016, the last one known here to block; the LDAP configuration is still in
    // place.
    SetSystem(602, 15017);
    // Answers "not installed" but still records the call, which proves that this run did reach the
    // cluster checks.
    a.InstallScript("/usr/ardo/bin/ardopkg", "echo \"ardopkg $*\" >> /tmp/calls\nexit 1\n");
    EXPECT_EQ(Run().status, 0);
    EXPECT_NE(Calls().find("ardopkg version ExaPool\n"), std::string::npos);
}

TEST_F(PreCheck, ReleaseGate) {
    // Rows sit on both sides of the limits. Build 7320 is sent to 6.0-7321 while 7321 passes, even
    // with version 402. Build 5564 must go to 5.2-5565 first, but 5592 to 6.0-7321. Version 403 is
    // sent to 5.0 and 402 to 4.3; 201 is sent to 4.3 and 200 to 2.1.
    struct {
        int v;
        int build;
        const char* release;   // null: passes
    } cases[] = {
        {600, 7321, nullptr}, {402, 7321, nullptr}, {502, 5592, "6.0-7321"}, {502, 5022, "5.2-5565"},
        {600, 7320, "6.0-7321"}, {500, 5564, "5.2-5565"}, {499, 5000, "5.0"}, {403, 3000, "5.0"},
        {402, 3000, "4.3"}, {201, 1000, "4.3"}, {200, 1000, "2.1"}, {100, 500, "2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.v) + " " + std::to_string(c.build));
        // os_name replaces the default "NAOS" in the message, hence "Go to ArdOS ..." below.
        SetSystem(c.v, c.build, "os_name=\"ArdOS\"\n");
        auto r = Run();
        if (!c.release) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(ReadReport(), Finished(""));
            continue;
        }
        EXPECT_EQ(r.status, 62);
        EXPECT_EQ(ReadReport(), Blocked(std::string("Go to ArdOS ") + c.release + " first"));
        EXPECT_TRUE(Logged("orgNAOSVersion=" + std::to_string(c.v)));
    }
}

// A missing text empties a message but never lifts a block; only the release
// gate, whose refusal the full update's admission makes anyway, lets the run
// go on without its text.
TEST_F(PreCheck, MissingTextsKeepTheBlock) {
    // A copy, since Texts() is shared between tests.
    auto texts = precheck_test::Texts();
    texts.erase("not_enough_version");
    texts.erase("ldap_with_duo_desc");
    texts.erase("must_read_description_short");
    WriteStrings(texts);
    SetSystem(502, 5022);
    // The gate finds 5.2-5022 too old and logs the version, but without its text it does not
    // block. The leading note is empty because its key was erased as well.
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(ReadReport(), Report({{"leading_note", ""}, {"can_continue", "yes"}, {"reason", ""}}));
    EXPECT_TRUE(Logged("orgNAOSVersion=502"));
    EXPECT_FALSE(Logged("Version not enough"));

    SetSystem(602, 15016);
    ActiveClusterNode();
    a.WriteFile("/usr/ardo/etc/ardoservice.d/ldap-server.cfg",
                R"({"auto_start": "yes", "init_job_map": {"upstart": ["ldap"]}})");
    EXPECT_EQ(Run().status, 62);
    // The LDAP text is empty, so just the separator after it is left; can_continue is still "no".
    EXPECT_EQ(ReadReport(), Blocked("<br>"));
    bool missingKeyLogged = false;
    // Tests for a prefix, as the remainder of the message is not part of what is checked.
    for (const auto& line : Log()) missingKeyLogged |= line.rfind("Failed to find key [0x2000 ", 0) == 0;
    EXPECT_TRUE(missingKeyLogged);

    // Off the cluster the LDAP check no longer applies, so the same system passes.
    a.Remove("/tmp/.ha.running");
    a.Remove("/tmp/.ha.not.running");
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(ReadReport(), Report({{"leading_note", ""}, {"can_continue", "yes"}, {"reason", ""}}));
}

TEST_F(PreCheck, MediaDeckVersions) {
    // Build 1555 of 2.4.3 is the first here to pass. A version without a build number, an empty
    // one and a bare "-" block like an old one.
    struct {
        const char* version;
        int status;
    } cases[] = {
        {"2.4.3-1554", 62}, {"2.4.3-1555", 0}, {"2.4.3", 62}, {"", 62}, {"-", 62},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Install("MediaDeck", c.version);
        EXPECT_EQ(Run().status, c.status);
    }
    // Run clears the log each time, so this message belongs to the last case, "-".
    EXPECT_TRUE(Logged("Failed to get MediaDeck version from -"));
    // INFO without a version line differs from an empty version: the run itself fails, with status
    // 62 and no report.
    a.WriteFile("/var/packages/MediaDeck/INFO", "package=\"MediaDeck\"\n");
    EXPECT_EQ(Run().status, 62);
    EXPECT_EQ(ReadReport(), Report({{"(none)", ""}}));   // a failure, not a finding
    EXPECT_TRUE(Logged("Failed to parse version to update"));
}

TEST_F(PreCheck, SoftFindingsInSlotOrder) {
    // The directory name is "ChronoSave", while the report shows the display name "Chrono Save".
    Enable("ChronoSave");
    auto r = Run();
    EXPECT_EQ(r.status, 62);
    EXPECT_EQ(ReadReport(), Finished("NEVER" + Item("Chrono Save") + "<br>"));
    EXPECT_TRUE(Logged("Inform user or block update flow"));

    // Every slot: packages, full volume, Quill, disks.
    Enable("yHaze");
    Enable("GlimmerCase");
    Enable("Dialtone");
    a.WriteFile("/var/packages/ThreatShield/INFO", "");   // installed, not enabled
    // Tabula 2.1.0 alone would give "QUILL"; SyncDeck beside it selects the text that also
    // mentions the cloud.
    Install("Tabula", "2.1.0");
    Install("SyncDeck", "1.0");
    // Too small for the patch's packages. This is a soft finding, so unlike the iSCSI check it
    // adds no volume name to "FULL".
    a.Mount("tmpfs", "/volume1", "tmpfs", 0, "size=1m");
    AddDrive("sata1", "AB12");
    // "an920+" is the upnpmodelname from SetSystem in lower case; a database under another model's
    // name would not serve this system.
    PackDatabases({{"an920+_host_v7.version", "3\n"}, {"an920+_host_v7.db", DbWith("AB12", "not_support")}});
    r = Run();
    EXPECT_EQ(r.status, 62);
    EXPECT_EQ(ReadReport(), Finished("INC" + Item("GlimmerCase") + Item("yHaze") + "<br>NEVER" + Item("Dialtone") +
                                     Item("Chrono Save") + "<br>FULL<br>QUILL+CLOUD<br>DISKFW<br>"));
}

TEST_F(PreCheck, FullVolumeAndDisk) {
    a.Mount("tmpfs", "/volume1", "tmpfs", 0, "size=1m");
    AddDrive("sata1", "AB12");
    AddDrive("sata2", "CD34");
    // AB12 is supported, so the disk finding can come only from CD34, which the database does not
    // list.
    PackDatabases({{"an920+_host_v7.version", "3\n"}, {"an920+_host_v7.db", DbWith("AB12", "support")}});
    EXPECT_EQ(Run().status, 62);   // CD34 has no entry
    EXPECT_EQ(ReadReport(), Finished("FULL<br>DISKFW<br>"));
    // The databases are installed even though the run reports findings and ends with 62.
    EXPECT_EQ(a.ReadFile("/var/lib/disk-compatibility/an920+_host_v7.version"), "3\n");
}

TEST_F(PreCheck, TabulaVersions) {
    // Majors 1 and 2 are reported; 0.9, 3.0.1 and an empty version are not. SyncDeck's presence
    // changes the text, not whether there is a finding.
    struct {
        const char* version;
        bool syncDeck;
        const char* reason;
    } cases[] = {
        {"2.1.0", false, "QUILL<br>"}, {"1.9", true, "QUILL+CLOUD<br>"}, {"3.0.1", false, ""},
        {"0.9", false, ""},            {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Install("Tabula", c.version);
        if (c.syncDeck)
            Install("SyncDeck", "1");
        else
            a.Remove("/var/packages/SyncDeck");
        // The status is not checked here; comparing the whole report covers both the finding and
        // the quiet cases.
        Run();
        EXPECT_EQ(ReadReport(), Finished(c.reason));
    }
}

// Only the maker's drives are looked up, and "supported" everywhere is quiet.
TEST_F(PreCheck, DrivesOfOtherMakersAreNotLookedUp) {
    AddDrive("sata1", "AB12");
    // ZZ99 is missing from the database and would be reported like CD34 above if it were looked
    // up. The empty reason therefore proves that the vendor is checked first.
    AddDrive("sata2", "ZZ99", "Other");
    PackDatabases({{"an920+_host_v7.version", "1\n"}, {"an920+_host_v7.db", DbWith("AB12", "support")}});
    EXPECT_EQ(Run().status, 0);
    EXPECT_EQ(ReadReport(), Finished(""));
}

TEST_F(PreCheck, TemplatesAreNotFormats) {
    auto texts = precheck_test::Texts();
    // Traced: "%%" becomes "%", "%d" and "%n" stay as written, the first "%s" takes "NAOS
    // 5.2-5565", the second has no value left and becomes empty, and the lone "%" at the end
    // stays. Passed to printf as a format, this text would read arguments that do not exist, and
    // "%n" would write through one.
    texts["not_enough_version"] = "100%% sure: %d %n %s and %s, 5%";
    WriteStrings(texts);
    SetSystem(502, 5022);
    EXPECT_EQ(Run().status, 62);
    EXPECT_EQ(ReadReport(), Blocked("100% sure: %d %n NAOS 5.2-5565 and , 5%"));
}

}  // namespace
