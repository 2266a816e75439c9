/*
 * Checks how the VERSION and ardoinfo.conf files become the system and patch records, and which
 * code a missing or malformed key gives. The fixtures write the files into a temporary directory
 * and read them back; most cases start from a complete key map, change one key and write the file
 * again. The last test runs the same readers in an appliance, with the system at its real place,
 * to check the log lines as well. A bad system VERSION is expected to give 6 and a bad model
 * identity 8; for a patch, 7 is a bad VERSION and 9 a missing unique.
 */
#include "updater/version/version_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteText;

using testsupport::KeyValues;

// A complete system VERSION. The tests below show that productversion may be left out, while each
// of the other four keys is required.
const std::map<std::string, std::string> kSysVersion = {
    {"majorversion", "6"}, {"minorversion", "2"}, {"buildphase", "3"}, {"productversion", "6.2.3"}, {"buildnumber", "25556"}};
// A complete patch VERSION. Here too productversion alone may be missing: without unique the code
// is 9, without one of the others 7.
const std::map<std::string, std::string> kPatchVersion = {
    {"unique", "ardo_x86_64_qn480"}, {"majorversion", "7"},           {"minorversion", "1"},
    {"buildphase", "0"},             {"productversion", "7.1"},       {"buildnumber", "42218"},
    {"extractsize", "1048576"},      {"packageextractsize", "2048"},  {"indexdbextractsize", "0"},
    {"ardohdpackimgextractsize", "512"}};

// An installed system under a root directory.
class SysInfo : public ::testing::Test {
protected:
    // Both files are replaced on each call, so nothing from an earlier case stays behind. info is
    // written as it stands, which lets a test leave out unique or give it with or without quotes.
    void Write(const std::map<std::string, std::string>& version, const std::string& info) {
        std::filesystem::create_directories(root_ / "etc.defaults");
        WriteText(root_ / "etc.defaults/VERSION", KeyValues(version));
        WriteText(root_ / "etc.defaults/ardoinfo.conf", info);
    }
    // info and err are cleared first, because the tests reuse them: a value left from an earlier
    // read could otherwise pass for the result of this one.
    int Read(UPDT_SYS_INFO& info, int& err) {
        info = {};
        err = 0;
        return UPDTGetSysInfo(root_.path().c_str(), &info, &err);
    }
    TempDir root_;
};

TEST_F(SysInfo, ReadsTheRecord) {
    // Quoted values must come back without their quotes; the later writes use bare values, which
    // are read as well.
    Write(kSysVersion, "unique=\"ardo_x86_64_qn480\"\nos_name=\"DSM\"\n");
    UPDT_SYS_INFO info;
    int err;
    ASSERT_EQ(Read(info, err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(info.major, 6);
    EXPECT_EQ(info.minor, 2);
    EXPECT_EQ(info.versionNumber, 602);
    EXPECT_EQ(info.buildPhase, 3);
    EXPECT_EQ(info.buildNumber, 25556);
    EXPECT_STREQ(info.szProductVersion, "6.2.3");
    EXPECT_STREQ(info.szUnique, "ardo_x86_64_qn480");
    EXPECT_STREQ(info.szOsName, "DSM");

    // Minor 123 counts modulo 100; no os_name and no product version are fine.
    auto version = kSysVersion;
    version["minorversion"] = "123";
    version.erase("productversion");
    Write(version, "unique=m\n");
    ASSERT_EQ(Read(info, err), 0);
    // 6 * 100 + 123 % 100 = 623.
    EXPECT_EQ(info.versionNumber, 623);
    EXPECT_STREQ(info.szOsName, "NAOS");
    EXPECT_STREQ(info.szProductVersion, "");

    // An os_name too long for its buffer falls back as well; a product
    // version too long is dropped without failing.
    version["productversion"] = std::string(33, 'p');
    // Nine characters are one too many for os_name, as 33 are for productversion.
    Write(version, "unique=m\nos_name=123456789\n");
    ASSERT_EQ(Read(info, err), 0);
    EXPECT_STREQ(info.szOsName, "NAOS");
    EXPECT_STREQ(info.szProductVersion, "");
    // The longest values that still fit: 32 characters here and 8 for os_name.
    version["productversion"] = std::string(32, 'p');
    Write(version, "unique=m\nos_name=12345678\n");
    ASSERT_EQ(Read(info, err), 0);
    EXPECT_STREQ(info.szOsName, "12345678");
    EXPECT_EQ(std::string(info.szProductVersion), std::string(32, 'p'));
}

TEST_F(SysInfo, FailuresAndTheirCodes) {
    struct Case {
        const char* what;
        std::string key;
        const char* value;  // nullptr: key removed
        int want;
    };
    // Eight digits are the longest build number; nine are refused. Leading blanks, a sign and
    // trailing text do not make a major invalid, but a value with no digits, such as abc, does.
    const Case cases[] = {
        {"major 0", "majorversion", "0", 6},
        {"build abc", "buildnumber", "abc", 6},
        {"build too long", "buildnumber", "123456789", 6},
        {"build 8 digits", "buildnumber", "12345678", 0},
        {"no major", "majorversion", nullptr, 6},
        {"no minor", "minorversion", nullptr, 6},
        {"no buildphase", "buildphase", nullptr, 6},
        {"no buildnumber", "buildnumber", nullptr, 6},
        {"empty buildnumber", "buildnumber", "", 6},
        {"major 1 minor 0", "majorversion", "1", 0},
        {"major with blanks and sign", "majorversion", " +6x", 0},
    };
    // Each row changes one key in a fresh copy of the valid map, so the code it gets can come from
    // that key alone.
    for (const Case& c : cases) {
        auto version = kSysVersion;
        if (c.value)
            version[c.key] = c.value;
        else
            version.erase(c.key);
        // The identity is valid in all rows, because a bad one would give 8 and hide the 6 under
        // test.
        Write(version, "unique=m\n");
        UPDT_SYS_INFO info;
        int err;
        EXPECT_EQ(Read(info, err), c.want ? -1 : 0) << c.what;
        EXPECT_EQ(err, c.want) << c.what;
    }
    // The model identity comes first.
    Write(kSysVersion, "os_name=NAOS\n");
    UPDT_SYS_INFO info;
    int err;
    EXPECT_EQ(Read(info, err), -1);
    EXPECT_EQ(err, 8);
    // A missing ardoinfo.conf gives the same code as a file without unique.
    std::filesystem::remove(root_ / "etc.defaults/ardoinfo.conf");
    EXPECT_EQ(Read(info, err), -1);
    EXPECT_EQ(err, 8);
    // A unique of 129 characters is refused, not cut; 128, read below, is the longest that fits.
    // UPDTIsSameModel compares the same number of characters.
    Write(kSysVersion, "unique=" + std::string(129, 'u') + "\n");
    EXPECT_EQ(Read(info, err), -1);
    EXPECT_EQ(err, 8);
    Write(kSysVersion, "unique=" + std::string(128, 'u') + "\n");
    EXPECT_EQ(Read(info, err), 0);

    // Missing arguments leave the error variable alone.
    err = 77;
    // These calls bypass Read, which would set err to 0. None of the expected codes is 77, so
    // finding it unchanged shows that nothing was written.
    EXPECT_EQ(UPDTGetSysInfo(nullptr, &info, &err), -1);
    EXPECT_EQ(UPDTGetSysInfo("/", nullptr, &err), -1);
    EXPECT_EQ(err, 77);
    EXPECT_EQ(UPDTGetSysInfo("/", &info, nullptr), -1);
}

class PatchInfo : public ::testing::Test {
protected:
    // Clears info and err for the same reason as in SysInfo. The tests write VERSION themselves,
    // so they can also leave it missing, empty or unreadable.
    int Read(UPDT_PATCH_INFO& info, int& err) {
        info = {};
        err = 0;
        return UPDTGetPatchInfo(dir_.path().c_str(), &info, &err);
    }
    TempDir dir_;
};

TEST_F(PatchInfo, ReadsTheRecord) {
    WriteText(dir_ / "VERSION", KeyValues(kPatchVersion));
    UPDT_PATCH_INFO info;
    int err;
    ASSERT_EQ(Read(info, err), 0);
    EXPECT_STREQ(info.szUnique, "ardo_x86_64_qn480");
    EXPECT_STREQ(info.szProductVersion, "7.1");
    EXPECT_EQ(info.major, 7);
    EXPECT_EQ(info.minor, 1);
    EXPECT_EQ(info.buildPhase, 0);
    EXPECT_EQ(info.buildNumber, 42218);
    EXPECT_EQ(info.versionNumber, 701);
    EXPECT_EQ(info.extractSizeKB, 1048576);
    EXPECT_EQ(info.packageExtractSizeKB, 2048);
    EXPECT_EQ(info.indexdbExtractSizeKB, 0);
    EXPECT_EQ(info.hdpackImgExtractSizeKB, 512);

    auto version = kPatchVersion;
    version.erase("productversion");
    version["extractsize"] = "8589934592";  // 8 TiB in kilobytes: needs 64 bits
    WriteText(dir_ / "VERSION", KeyValues(version));
    ASSERT_EQ(Read(info, err), 0);
    EXPECT_STREQ(info.szProductVersion, "");
    // The value is 2^33. Cut to 32 bits it would become 0, which is an accepted size, so the read
    // would still succeed and only this comparison would notice.
    EXPECT_EQ(info.extractSizeKB, 8589934592LL);
}

TEST_F(PatchInfo, FailuresAndTheirCodes) {
    struct Case {
        const char* what;
        std::string key;
        const char* value;  // nullptr: key removed
        int want;
    };
    // The length limit depends on the key: five digits are too many for the major and nine for the
    // build number, and seventeen are too many for the phase. A size may be 0, a major may not.
    const Case cases[] = {
        {"no unique", "unique", nullptr, 9},
        {"no major", "majorversion", nullptr, 7},
        {"major 0", "majorversion", "0", 7},
        {"major too long", "majorversion", "12345", 7},
        {"no minor", "minorversion", nullptr, 7},
        {"no buildphase", "buildphase", nullptr, 7},
        {"buildphase too long", "buildphase", "12345678901234567", 7},
        {"no buildnumber", "buildnumber", nullptr, 7},
        {"buildnumber abc", "buildnumber", "abc", 7},
        {"buildnumber too long", "buildnumber", "123456789", 7},
        {"no extractsize", "extractsize", nullptr, 7},
        {"no packageextractsize", "packageextractsize", nullptr, 7},
        {"no indexdbextractsize", "indexdbextractsize", nullptr, 7},
        {"no ardohdpackimgextractsize", "ardohdpackimgextractsize", nullptr, 7},
        {"size too long", "extractsize", nullptr, 7},
        {"size 0", "packageextractsize", "0", 0},
    };
    for (const Case& c : cases) {
        auto version = kPatchVersion;
        if (c.value)
            version[c.key] = c.value;
        else
            version.erase(c.key);
        std::string text = KeyValues(version);
        // This row has removed extractsize from the map like the "no extractsize" row; the line
        // added here brings it back with 128 digits. Without it the row would only test the
        // missing key again, with the same code 7.
        if (std::string(c.what) == "size too long")
            text += "extractsize=" + std::string(128, '1') + "\n";
        WriteText(dir_ / "VERSION", text);
        UPDT_PATCH_INFO info;
        int err;
        EXPECT_EQ(Read(info, err), c.want ? -1 : 0) << c.what;
        EXPECT_EQ(err, c.want) << c.what;
    }
}

TEST_F(PatchInfo, TheVersionFileMustBeANonEmptyReadableRegularFile) {
    UPDT_PATCH_INFO info;
    int err;
    EXPECT_EQ(Read(info, err), -1);  // missing
    EXPECT_EQ(err, 7);
    WriteText(dir_ / "VERSION", "");
    EXPECT_EQ(Read(info, err), -1);
    EXPECT_EQ(err, 7);
    WriteText(dir_ / "VERSION", KeyValues(kPatchVersion));
    // 0044 takes the read bit from the owner and leaves it to group and others; 0400 below does
    // the reverse. The owner's bit decides whether the file is read.
    chmod((dir_ / "VERSION").c_str(), 0044);
    EXPECT_EQ(Read(info, err), -1);
    EXPECT_EQ(err, 7);
    chmod((dir_ / "VERSION").c_str(), 0400);
    EXPECT_EQ(Read(info, err), 0);
    // The file has to go before a directory can take its name. A VERSION that exists but is a
    // directory must fail like a missing one.
    std::filesystem::remove(dir_ / "VERSION");
    std::filesystem::create_directory(dir_ / "VERSION");
    EXPECT_EQ(Read(info, err), -1);
    EXPECT_EQ(err, 7);

    err = 77;
    EXPECT_EQ(UPDTGetPatchInfo(nullptr, &info, &err), -1);
    EXPECT_EQ(UPDTGetPatchInfo(dir_.path().c_str(), nullptr, &err), -1);
    EXPECT_EQ(err, 77);
}

}  // namespace

namespace {

// A line counts when it starts with the updater_util tag and ends with text; what is between them
// is not compared. The size check keeps the subtraction from wrapping around on a line shorter
// than text.
bool EndsWithLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.rfind("updater_util:", 0) == 0 && l.size() >= text.size() &&
            l.compare(l.size() - text.size(), text.size(), text) == 0)
            return true;
    return false;
}

// The installed system at its real place and the messages of each failure.
TEST(VersionInfoAppliance, ReadsTheRunningSystemAndLogsFailures) {
    appliance::Appliance a;
    a.WriteFile("/etc.defaults/VERSION", KeyValues(kSysVersion));
    a.WriteFile("/etc.defaults/ardoinfo.conf", "unique=\"ardo_x86_64_qn480\"\n");
    a.WriteFile("/patch/VERSION", KeyValues(kPatchVersion));
    // The error code comes back as the status and the fields of the record as printed text in
    // r.out, so one run shows both.
    auto readSys = [&] {
        return a.RunFn([] {
            UPDT_SYS_INFO info{};
            int err = 0;
            if (UPDTGetSysInfo("/", &info, &err) != 0)
                return err;
            printf("%d %d %s %s", info.versionNumber, info.buildNumber, info.szUnique, info.szOsName);
            return 0;
        });
    };
    auto readPatch = [&] {
        return a.RunFn([] {
            UPDT_PATCH_INFO info{};
            int err = 0;
            if (UPDTGetPatchInfo("/patch", &info, &err) != 0)
                return err;
            printf("%d %d %s", info.versionNumber, info.buildNumber, info.szUnique);
            return 0;
        });
    };
    appliance::RunResult r = readSys();
    EXPECT_EQ(r.status, 0);
    // 6 and 2 give 602. The file written above has no os_name, so the name is the default NAOS.
    EXPECT_EQ(r.out, "602 25556 ardo_x86_64_qn480 NAOS");
    r = readPatch();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "701 42218 ardo_x86_64_qn480");

    a.WriteFile("/etc.defaults/ardoinfo.conf", "os_name=NAOS\n");
    EXPECT_EQ(readSys().status, 8);
    // The identity has to be valid again before VERSION is damaged: it is checked first, and its 8
    // would hide the 6.
    a.WriteFile("/etc.defaults/ardoinfo.conf", "unique=m\n");
    auto version = kSysVersion;
    version.erase("buildnumber");
    a.WriteFile("/etc.defaults/VERSION", KeyValues(version));
    EXPECT_EQ(readSys().status, 6);
    version["buildnumber"] = "abc";
    a.WriteFile("/etc.defaults/VERSION", KeyValues(version));
    EXPECT_EQ(readSys().status, 6);
    std::vector<std::string> log = a.SyslogMessages();
    // The log calls the missing unique "company". The three slashes belong to the expected text:
    // they are what the message shows for the root "/", so tidying up the path would break this
    // match and the next.
    EXPECT_TRUE(EndsWithLine(log, "fail to read company in ///etc.defaults/ardoinfo.conf"));
    EXPECT_TRUE(EndsWithLine(log, "fail to read buildnumber in ///etc.defaults/VERSION"));
    // The order is build number, major, minor, and the build is shown as the text found in the
    // file, not as a number.
    EXPECT_TRUE(EndsWithLine(log, "bad buildnumber or version of system in [/]: abc, 6, 2"));

    // The patch part counts its log lines exactly, so the lines of the system part must not be
    // left in.
    a.ClearSyslog();
    auto patch = kPatchVersion;
    patch.erase("indexdbextractsize");
    a.WriteFile("/patch/VERSION", KeyValues(patch));
    EXPECT_EQ(readPatch().status, 7);
    patch = kPatchVersion;
    patch["majorversion"] = "0";
    a.WriteFile("/patch/VERSION", KeyValues(patch));
    EXPECT_EQ(readPatch().status, 7);
    a.WriteFile("/patch/VERSION", "");
    EXPECT_EQ(readPatch().status, 7);
    // The map still has major 0 from the case above, yet the code is 9 and not 7: unique is
    // checked before the version numbers.
    patch.erase("unique");
    a.WriteFile("/patch/VERSION", KeyValues(patch));
    EXPECT_EQ(readPatch().status, 9);
    log = a.SyslogMessages();
    EXPECT_TRUE(EndsWithLine(log, "Fail to get indexdb size"));
    // Again build, major, minor: the major is the 0 set above, the other two are valid.
    EXPECT_TRUE(EndsWithLine(log, "bad buildnumber or version of patch in [/patch/VERSION]: 42218, 0, 1"));
    EXPECT_TRUE(EndsWithLine(log, "the file [/patch/VERSION]"));
    EXPECT_EQ(log.size(), 3u);  // a missing unique is not logged
}

}  // namespace
