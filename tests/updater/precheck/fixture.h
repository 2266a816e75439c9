// An appliance prepared for pre-update check runs: an installed system that
// passes every check, a patch in "/patch" with its strings file, and
// stand-ins for the package and virtual-system tools that record their calls
// in "/tmp/calls".
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/syslog_text.h"

namespace precheck_test {

using Report = std::map<std::string, std::string>;

// Every key of the strings file, with recognisable texts.
inline const std::map<std::string, std::string>& Texts() {
    // Tests that need other texts copy this map and pass the changed copy to WriteStrings. As a
    // function-local static it is built on the first call and then shared.
    static const std::map<std::string, std::string> texts = {
        {"not_enough_version", "Go to %s first"},
        {"full_volume_desc", "FULL"},
        {"ldap_with_duo_desc", "LDAP"},
        {"not_supported_pkg_for_duo", "Not on a cluster: %s"},
        {"block_new_naos_dr_desc", "DR"},
        {"NAOS7_not_support_dnaos", "DNAOS"},
        {"update_to_new_mediadeck", "Update MediaDeck before %s, then %s"},
        {"incompatible_desc", "INC"},
        {"never_support_desc", "NEVER"},
        {"update_to_quill3", "QUILL"},
        {"update_to_quill3_and_replace_cloud", "QUILL+CLOUD"},
        {"fwupgrade_upgrade_naos_warning", "DISKFW"},
        {"must_read_description_short", "Read this first"},
    };
    return texts;
}

// The markup that a report puts around a package name, as in "NEVER" + Item("Chrono Save") +
// "<br>".
inline std::string Item(const std::string& name) {
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

class PreCheck : public ::testing::Test {
protected:
    // A test may call this again to restore the defaults between cases. It rewrites its own files
    // and mounts a fresh tmpfs over "/sys/block", but deletes nothing, so markers in "/tmp" and
    // added packages must be removed by the test.
    void SetUp() override {
        // This directory marks an installed system; the installer runs without it.
        a.MakeDirs("/initrd");
        a.InstallUpdater("/patch/updater");
        // NAOS 6.2 build 25556 passes the release gate and lies above build 15016, where an LDAP
        // server on a cluster still blocks.
        SetSystem(602, 25556);
        a.WriteFile("/patch/VERSION",
                    "unique=\"ardo_x86_64_an920\"\nmajorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\n"
                    "productversion=\"7.1\"\nbuildnumber=\"64551\"\nextractsize=\"1048576\"\n"
                    "packageextractsize=\"2048\"\nindexdbextractsize=\"0\"\nardohdpackimgextractsize=\"0\"\n");
        WriteStrings(Texts());
        // Exit status 1 is the harmless answer of both tools: "package not installed" here and "no
        // DNAOS" below. A test that wants a finding replaces the script with one that exits 0.
        a.InstallScript("/usr/ardo/bin/ardopkg", "echo \"ardopkg $*\" >> /tmp/calls\nexit 1\n");
        a.InstallScript("/var/packages/Docker/target/tool/dnaosctl", "echo \"dnaosctl $*\" >> /tmp/calls\nexit 1\n");
        a.MakeDirs("/var/lib/disk-compatibility");
        FakeDrives();   // no drives unless a test adds them
    }

    // The installed system: version number v (major * 100 + minor) and build.
    void SetSystem(int v, int build, const std::string& extraInfo = "") {
        // 602 becomes major 6 and minor 2, and 499 becomes 4 and 99. A call without extraInfo also
        // drops what an earlier call added to ardoinfo.conf.
        a.WriteFile("/etc.defaults/VERSION", "majorversion=\"" + std::to_string(v / 100) + "\"\nminorversion=\"" +
                                                 std::to_string(v % 100) + "\"\nbuildphase=\"1\"\nbuildnumber=\"" +
                                                 std::to_string(build) + "\"\n");
        a.WriteFile("/etc.defaults/ardoinfo.conf",
                    "unique=\"ardo_x86_64_an920\"\nupnpmodelname=\"AN920+\"\n" + extraInfo);
    }

    // A key left out of the map is missing from the file. Values go between the quotes unescaped,
    // so they must not contain a double quote.
    void WriteStrings(const std::map<std::string, std::string>& texts, const std::string& lang = "enu") {
        std::string text = "# strings of the patch\n";
        for (const auto& [key, value] : texts) text += key + "=\"" + value + "\"\n";
        a.WriteFile("/patch/texts/" + lang + "/strings", text);
    }

    // Being enabled and being installed are separate facts: this writes the marker alone, Install
    // the INFO file alone. Some checks look at one, some at the other.
    void Enable(const std::string& package) { a.WriteFile("/var/packages/" + package + "/enabled", ""); }
    void Install(const std::string& package, const std::string& version) {
        a.WriteFile("/var/packages/" + package + "/INFO", "package=\"" + package + "\"\nversion=\"" + version + "\"\n");
    }
    // Both files are needed, since "/tmp/.ha.running" alone makes a passive node, whose run checks
    // nothing.
    void ActiveClusterNode() {
        a.WriteFile("/tmp/.ha.running", "");
        a.WriteFile("/tmp/ha_role_active", "");
    }

    // Fake drives: a tmpfs over "/sys/block" (the host's drives stay out).
    void FakeDrives() {
        auto r = a.RunFn([] { return mount("tmpfs", "/sys/block", "tmpfs", 0, "mode=0755") == 0 ? 0 : 1; });
        ASSERT_EQ(r.status, 0);
    }
    // Writes into the tmpfs that FakeDrives mounted, so it must follow SetUp. The default vendor
    // is the one whose drives are looked up in the databases.
    void AddDrive(const std::string& name, const std::string& model, const std::string& vendor = "Ardentis") {
        a.WriteFile("/sys/block/" + name + "/device/model", model + "\n");
        a.WriteFile("/sys/block/" + name + "/device/rev", "FW1\n");
        a.WriteFile("/sys/block/" + name + "/device/vendor", vendor + "\n");
    }
    // A database entry of one model whose only firmware entry covers every
    // release with one word.
    static std::string DbWith(const std::string& model, const std::string& word) {
        return R"({"disk_compatbility_info": {")" + model + R"(": {"default": {"compatibility_interval": [
               {"compatibility": ")" + word + R"("}]}}}})";
    }
    // Packs "/build/disk-compatibility" into the patch's archive.
    void PackDatabases(const std::map<std::string, std::string>& files) {
        // Clears the files of an earlier call, which would otherwise be packed again.
        a.Remove("/build");
        for (const auto& [name, content] : files) a.WriteFile("/build/disk-compatibility/" + name, content);
        auto r = a.Run({"/bin/tar", "-cf", "/patch/DiskCompatibilityDB.tar", "-C", "/build", "disk-compatibility"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    appliance::RunResult Run(const std::string& lang = "enu", const std::string& prog = "/patch/updater",
                             const std::string& cwd = "/") {
        // Limits Log and Logged to the latest run. "/tmp/calls" is not cleared, so Calls adds up
        // over several runs unless the test removes it.
        a.ClearSyslog();
        appliance::RunOptions options;
        options.cwd = cwd;
        return a.Run({prog, "-p", "-l", lang}, options);
    }

    // The report file as key-value pairs; "(none)" when it does not exist.
    Report ReadReport() {
        if (!a.Exists("/tmp/customized_reason")) return {{"(none)", ""}};
        Report report;
        std::istringstream in(a.ReadFile("/tmp/customized_reason"));
        for (std::string line; std::getline(in, line);) {
            // Splits at the first "=", because a reason may contain more of them, as in the style
            // attribute that Item writes.
            size_t eq = line.find('=');
            if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return report;
    }
    static Report Blocked(const std::string& reason) { return {{"can_continue", "no"}, {"reason", reason}}; }
    // A run that got past the hard checks. The reason may still hold soft findings: can_continue
    // stays "yes", yet the exit status is then 62.
    static Report Finished(const std::string& reason) {
        return {{"leading_note", "Read this first"}, {"can_continue", "yes"}, {"reason", reason}};
    }

    std::string Calls() { return a.Exists("/tmp/calls") ? a.ReadFile("/tmp/calls") : ""; }
    std::vector<std::string> Log() { return testsupport::LogTexts(a.Syslog(), "updater_util"); }
    bool Logged(const std::string& text) {
        // Compares whole messages, so a text that is just part of a line does not count.
        for (const auto& line : Log())
            if (line == text) return true;
        return false;
    }

    appliance::Appliance a;
};

}  // namespace precheck_test
