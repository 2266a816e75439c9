// The shipped updater runs from the patch on an installed system older than
// the patch, which may lack the libraries of the build machine. These tests
// take json-c, libsodium, the C++ runtime and libgcc_s away from the
// appliance's root, prove they are gone, and run the real program there.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/full_patch.h"
#include "tests/updater/precheck/fixture.h"

namespace {

using appliance::Appliance;

// File name prefixes of the shared objects an older appliance may lack.
const std::vector<std::string> kAbsent = {"libjson-c.so", "libsodium.so", "libstdc++.so", "libgcc_s.so"};
// The 32-bit copies go too, so that the loader cache lists none at all.
const std::vector<std::string> kLibraryDirs = {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib32",
                                               "/lib32"};

bool Absent(const std::string& name) {
    for (const auto& prefix : kAbsent)
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// Removes every file and link of those libraries from the appliance's root,
// then checks that the dynamic loader no longer finds them: the loader cache
// rebuilt inside lists none, and a program that needs the C++ runtime (this
// test program) cannot start there.
void RemoveSharedLibraries(Appliance& a) {
    std::vector<std::string> found;
    for (const auto& dir : kLibraryDirs) {
        std::error_code ec;   // a directory this system lacks has nothing to remove
        for (const auto& entry : std::filesystem::directory_iterator(a.HostPath(dir), ec))
            if (Absent(entry.path().filename())) found.push_back(dir + "/" + entry.path().filename().string());
    }
    ASSERT_FALSE(found.empty()) << "no library found to remove";
    for (const auto& path : found) {
        a.Remove(path);
        ASSERT_FALSE(a.Exists(path)) << path;
    }

    auto r = a.Run({"/sbin/ldconfig"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = a.Run({"/sbin/ldconfig", "-p"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("libc.so.6"), std::string::npos) << r.out;
    std::istringstream cache(r.out);
    for (std::string line; std::getline(cache, line);)
        for (const auto& prefix : kAbsent) EXPECT_EQ(line.find(prefix), std::string::npos) << line;

    a.WriteFile("/tmp/dynamic-probe", "");
    std::filesystem::copy_file("/proc/self/exe", a.HostPath("/tmp/dynamic-probe"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(a.HostPath("/tmp/dynamic-probe"), std::filesystem::perms::owner_all);
    r = a.Run({"/tmp/dynamic-probe", "--gtest_list_tests"});
    EXPECT_EQ(r.status, 127) << r.out;
    EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << r.err;
}

#ifdef __SANITIZE_ADDRESS__
#define SKIP_IN_SANITIZER_BUILD() GTEST_SKIP() << "the sanitizer build links the updater dynamically"
#else
#define SKIP_IN_SANITIZER_BUILD() static_cast<void>(0)
#endif

TEST(SelfContained, UsageWithoutSharedLibraries) {
    SKIP_IN_SANITIZER_BUILD();
    Appliance a;
    a.MakeDirs("/initrd");
    a.InstallUpdater("/patch/updater");
    ASSERT_NO_FATAL_FAILURE(RemoveSharedLibraries(a));

    auto r = a.Run({"/patch/updater", "-h"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nupdater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n -b: update bios.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

class SelfContainedPreCheck : public precheck_test::PreCheck {};

TEST_F(SelfContainedPreCheck, ReportWithoutSharedLibraries) {
    SKIP_IN_SANITIZER_BUILD();
    ASSERT_NO_FATAL_FAILURE(RemoveSharedLibraries(a));
    // Two soft findings: one from a package record, one from the drive
    // compatibility database, which the program parses with json-c.
    Install("Tabula", "2.1.0");
    AddDrive("sata1", "AB12");
    PackDatabases({{"an920+_host_v7.version", "3\n"}, {"an920+_host_v7.db", DbWith("AB12", "not_support")}});
    auto r = Run();
    EXPECT_EQ(r.status, 62) << r.err;
    EXPECT_EQ(ReadReport(), Finished("QUILL<br>DISKFW<br>")) << r.err;
}

TEST(SelfContained, FullUpdateWithoutSharedLibraries) {
    SKIP_IN_SANITIZER_BUILD();
    Appliance a;
    testsupport::PrepareFullUpdate(a);
    ASSERT_NO_FATAL_FAILURE(RemoveSharedLibraries(a));
    a.ClearSyslog();

    appliance::RunOptions options;
    options.cwd = "/tmp";
    auto r = a.Run({std::string(testsupport::kPatchDir) + "/updater"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.ReadFile("/tmp/update.progress").substr(0, 10), "R:0:      ");
    std::string log = a.ReadFile("/var/log/ardoupdate.log");
    EXPECT_NE(log.find("\tCongratulations!! The update has been completed!! Do configupdate when next bootup.\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(a.Exists("/volume1/ArdoUpgrade.tar"));
    EXPECT_FALSE(a.Exists("/volume1/ardob@ckup"));
}

}  // namespace
