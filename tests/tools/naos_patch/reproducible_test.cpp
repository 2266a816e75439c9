// naos-patch create is reproducible: the same inputs and SOURCE_DATE_EPOCH
// give the same patch directory, byte for byte and mode for mode, and a
// signed release rebuilds to the same bytes (Ed25519 is deterministic),
// whoever builds it, with whatever umask, clock, working directory,
// thread count and order of the inputs on disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/sample_patch.h"
#include "support/temp_dir.h"
#include "tests/tools/naos_patch/tool_run.h"
#include "tools/naos_patch/cli.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SampleContent;
using toolrun::Put;

constexpr uid_t kMaker = 1000;
constexpr char kEpoch[] = "1700000000";              // 2023-11-14 22:13:20 UTC
constexpr char kEpochShown[] = "2023-11-14 22:13:20";
constexpr time_t kOld = 1000000000;                  // before it: kept as it is
constexpr char kOldShown[] = "2001-09-09 01:46:40";

// What a tree holds, entry by entry: the type, the permission bits, the
// content or the link's target.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
        std::ostringstream value;
        value << std::oct << (st.st_mode & 0170000) << " " << (st.st_mode & 07777) << " ";
        if (S_ISLNK(st.st_mode)) value << fs::read_symlink(e.path()).string();
        else if (S_ISREG(st.st_mode)) value << toolrun::Slurp(e.path());
        entries[e.path().lexically_relative(dir).string()] = value.str();
    }
    struct stat top {};
    EXPECT_EQ(stat(dir.c_str(), &top), 0);
    entries["."] = std::to_string(top.st_mode & 07777);
    return entries;
}

class ReproducibleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The second build runs as another user, who reads the inputs.
        ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
        fs::create_directories(d / "keys");
        ASSERT_EQ(toolrun::Tool({"keygen", "--unencrypted", "keys/maker"}, d.path()).status, 0);
        ASSERT_EQ(toolrun::Tool({"trust", "keys/trust.conf", "--threshold", "1", "--key", "keys/maker.pub"}, d.path()).status, 0);
    }

    // The inputs of one release in dir, written in the order given (or its
    // reverse), every time set to mtime except the one old file's.
    void MakeInputs(const std::string& dir, bool reverse, time_t mtime) {
        const std::string longDir = "tree/usr/share/" + std::string(90, 'd') + "/" + std::string(40, 'e');
        std::vector<std::function<void()>> steps = {
            [&] { Put(dir + "/zImage", SampleContent("zImage", 70001, 7)); },
            [&] { Put(dir + "/rd.gz", SampleContent("rd.gz", 90001, 7)); },
            [&] { Put(dir + "/updater", testsupport::SampleProgram(20000, 7)); },
            [&] { Put(dir + "/stage2", SampleContent("stage2", 5000, 7)); },
            [&] { Put(dir + "/packages/base.spk", SampleContent("base", 4000, 7)); },
            [&] { Put(dir + "/packages/extra/more.spk", SampleContent("more", 3000, 7)); },
            [&] { Put(dir + "/tree/etc/motd", "welcome\n"); },
            [&] { Put(dir + "/tree/etc.defaults/updater/trust.conf", toolrun::Slurp(d / "keys/trust.conf")); },
            [&] { Put(dir + "/tree/etc.defaults/updater/rollback.minimum", "1\n"); },
            [&] { Put(dir + "/tree/usr/lib/data.img", SampleContent("data", 200000, 7)); },
            [&] { Put(dir + "/tree/usr/bin/tool", "#!/bin/sh\n"); },
            [&] { Put(dir + "/" + longDir + "/file", "deep\n"); },
            [&] { Put(dir + "/tree/usr/share/old", "old\n"); },
        };
        if (reverse) std::reverse(steps.begin(), steps.end());
        for (auto& step : steps) step();
        fs::create_symlink("tool", dir + "/tree/usr/bin/sh");
        fs::create_hard_link(dir + "/tree/usr/lib/data.img", dir + "/tree/usr/lib/again.img");
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            bool link = e.is_symlink();
            if (!link) fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
            struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        fs::permissions(dir + "/tree/usr/bin/tool", fs::perms(0755));
        fs::permissions(dir + "/updater", fs::perms(0755));
        struct timespec old[2] = {{kOld, 0}, {kOld, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/tree/usr/share/old").c_str(), old, 0), 0);
    }

    // The arguments of create for inputs under prefix ("" for relative).
    static std::vector<std::string> Args(const std::string& output, const std::string& prefix, const char* threads) {
        return {"create", output, "--model", "ardo_x86_64_qn480", "--version", "7.1", "--build", "42218", "--counter", "3",
                "--kernel", prefix + "zImage", "--ramdisk", prefix + "rd.gz", "--updater", prefix + "updater",
                "--stage2", prefix + "stage2", "--packages", prefix + "packages", "--root-tree", prefix + "tree",
                "--file", "ardofwupgrade=" + prefix + "updater", "--xz-preset", "1", "--block-size", "65536",
                "--threads", threads};
    }

    // The listing of the tar in a patch's root archive ("perm owner size
    // date time name").
    std::string TarListing(const std::string& patch) {
        auto tar = toolrun::Run({"/usr/bin/xz", "-dc", patch + "/hda1.tgz"});
        EXPECT_EQ(tar.status, 0);
        Put(d / "listed.tar", tar.out);
        auto list = toolrun::Run({"/bin/tar", "-tv", "--numeric-owner", "--full-time", "--utc", "-f", d / "listed.tar"});
        EXPECT_EQ(list.status, 0) << list.err;
        return list.out;
    }

    testsupport::TempDir d;
};

TEST_F(ReproducibleTest, SignedReleaseRebuildsToTheSameBytes) {
    const time_t now = time(nullptr);
    MakeInputs(d / "a", false, now + 3600);   // made "in the future", by another clock
    MakeInputs(d / "b", true, now);
    fs::create_directories(d / "out1");
    fs::create_directories(d / "out2");
    fs::create_directories(d / "keys2");
    fs::copy_file(d / "keys/maker.key", d / "keys2/maker.key");
    for (const char* owned : {"out2", "keys2", "keys2/maker.key"}) ASSERT_EQ(chown((d / owned).c_str(), kMaker, kMaker), 0);
    const std::string epoch = std::string("SOURCE_DATE_EPOCH=") + kEpoch;

    // Root, umask 022, relative paths from the inputs' directory, one thread.
    toolrun::As first{std::nullopt, 022};
    auto r = toolrun::Tool(Args(d / "out1/patch", "", "1"), d / "a", std::nullopt, std::nullopt, {epoch}, first);
    ASSERT_EQ(r.status, 0) << r.err;
    r = toolrun::Tool({"sign", d / "out1/patch", "--key", d / "keys/maker.key"}, "/", std::nullopt, std::nullopt, {epoch}, first);
    ASSERT_EQ(r.status, 0) << r.err;
    // Another user, umask 077, absolute paths from "/", four threads.
    toolrun::As second{kMaker, 077};
    r = toolrun::Tool(Args(d / "out2/patch", d / "b/", "4"), "/", std::nullopt, std::nullopt, {epoch}, second);
    ASSERT_EQ(r.status, 0) << r.err;
    r = toolrun::Tool({"sign", "out2/patch", "--key", "keys2/maker.key"}, d.path(), std::nullopt, std::nullopt, {epoch}, second);
    ASSERT_EQ(r.status, 0) << r.err;

    auto one = Snapshot(d / "out1/patch"), two = Snapshot(d / "out2/patch");
    EXPECT_TRUE(one == two);
    for (const auto& [name, value] : one) {
        auto other = two.find(name);
        EXPECT_TRUE(other != two.end() && other->second == value) << name << " differs";
    }
    EXPECT_EQ(one.size(), two.size());
    EXPECT_EQ(one["."], "493");   // 0755
    EXPECT_EQ(one["hda1.tgz"].substr(0, 11), "100000 644 ");
    EXPECT_EQ(one["updater"].substr(0, 11), "100000 755 ");
    EXPECT_NE(one.count("patch.sig"), 0u);

    // The root archive of the other user's build: root's, every time
    // clamped to the epoch but the older one, kept.
    std::string listing = TarListing(d / "out2/patch");
    std::istringstream lines(listing);
    int members = 0;
    for (std::string line; std::getline(lines, line); members++) {
        std::istringstream fields(line);
        std::string perm, owner, size, date, clock;
        fields >> perm >> owner >> size >> date >> clock;
        EXPECT_EQ(owner, "0/0") << line;
        bool old = line.find("./usr/share/old") != std::string::npos;
        EXPECT_EQ(date + " " + clock, old ? kOldShown : kEpochShown) << line;
    }
    EXPECT_GE(members, 15) << listing;
    EXPECT_NE(listing.find("./usr/lib/data.img link to ./usr/lib/again.img"), std::string::npos) << listing;
}

// The epoch is the maker's to give: another one gives another archive, none
// gives the documented 0, and a malformed one is refused.
TEST_F(ReproducibleTest, SourceDateEpochSetsTheTimes) {
    MakeInputs(d / "in", false, time(nullptr));
    fs::create_directories(d / "out");
    auto build = [&](const std::string& name, std::vector<std::string> environment) {
        return toolrun::Tool(Args(d / ("out/" + name), "", "2"), d / "in", std::nullopt, std::nullopt, environment);
    };
    ASSERT_EQ(build("epoch", {std::string("SOURCE_DATE_EPOCH=") + kEpoch}).status, 0);
    ASSERT_EQ(build("later", {"SOURCE_DATE_EPOCH=1710000000"}).status, 0);
    ASSERT_EQ(build("unset", {}).status, 0);
    EXPECT_NE(toolrun::Slurp(d / "out/epoch/hda1.tgz"), toolrun::Slurp(d / "out/later/hda1.tgz"));
    EXPECT_NE(TarListing(d / "out/later").find("2024-03-09 16:00:00"), std::string::npos);
    std::string unset = TarListing(d / "out/unset");
    EXPECT_NE(unset.find("1970-01-01 00:00:00 ./etc/motd"), std::string::npos) << unset;

    auto r = build("bad", {"SOURCE_DATE_EPOCH=tomorrow"});
    EXPECT_EQ(r.status, naospatch::kExitUsage);
    EXPECT_NE(r.err.find("SOURCE_DATE_EPOCH: \"tomorrow\" is not a number"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(d / "out/bad"));
}

}  // namespace
