// naos-patch create: the patch it makes is what the appliance reads, and a
// failure leaves nothing behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/cksum/cksum_check_dir.h"
#include "support/sample_patch.h"
#include "support/temp_dir.h"
#include "tests/tools/naos_patch/tool_run.h"
#include "tools/naos_patch/cli.h"
#include "updater/version/version_info.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SampleContent;
using testsupport::TempDir;
using toolrun::Put;

// The inputs of a patch in a temporary directory: "in/" holds the files,
// "in/tree" the root file system; patches are made in "out/".
class CreateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Put(d / "in/zImage", SampleContent("zImage", 70001, 3));
        Put(d / "in/rd.gz", SampleContent("rd.gz", 150003, 3));
        Put(d / "in/updater", SampleContent("updater", 9000, 3));
        Put(d / "in/stage2", SampleContent("stage2", 5000, 3));
        Put(d / "in/grub.conf", "timeout 3\nserial --unit=1 --speed=115200\n");
        Put(d / "in/tree/etc/motd", "welcome\n");
        Put(d / "in/tree/usr/lib/root.img", SampleContent("root", 300000, 3) + std::string(200000, 'x'));
        Put(d / "in/packages/base.spk", SampleContent("base", 5000, 3));
        Put(d / "in/packages/extra/more.spk", SampleContent("more", 3000, 3));
        fs::create_directories(d / "out");
    }

    std::vector<std::string> Args(const std::string& output) const {
        std::string in = d / "in";
        return {"create", output, "--model", "ardo_x86_64_qn480", "--version", "7.1", "--build", "42218",
                "--counter", "7", "--kernel", in + "/zImage", "--ramdisk", in + "/rd.gz", "--updater",
                in + "/updater", "--stage2", in + "/stage2", "--grub-conf", in + "/grub.conf", "--grub-version", "4",
                "--packages", in + "/packages", "--xz-preset", "0", "--block-size", "65536"};
    }

    // Decompresses the root archive of a patch.
    static std::string RootTar(const std::string& patch) {
        auto r = toolrun::Run({"/usr/bin/xz", "-dc", patch + "/hda1.tgz"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    TempDir d;
};

TEST_F(CreateTest, PatchIsWhatTheApplianceReads) {
    auto args = Args(d / "out/patch");
    args.insert(args.end(), {"--root-tree", d / "in/tree", "--file", "ardofwupgrade=" + (d / "in/updater")});
    auto r = toolrun::Tool(args, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string patch = d / "out/patch";
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(patch)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"GRUB_VER", "VERSION", "ardofwupgrade", "checksum.ardo", "grub.conf",
                                            "grub_cksum.ardo", "hda1.tgz", "packages", "patch.manifest", "rd.gz", "stage2",
                                            "updater", "zImage"}));
    EXPECT_EQ(toolrun::Slurp(patch + "/zImage"), toolrun::Slurp(d / "in/zImage"));
    EXPECT_EQ(toolrun::Slurp(patch + "/packages/extra/more.spk"), toolrun::Slurp(d / "in/packages/extra/more.spk"));
    EXPECT_EQ(toolrun::Slurp(patch + "/GRUB_VER"), "GRUB_VERSION=4\n");
    struct stat st {};
    ASSERT_EQ(stat((patch + "/updater").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // The system's own readers accept it.
    UPDT_PATCH_INFO info{};
    int err = 0;
    ASSERT_EQ(UPDTGetPatchInfo(patch.c_str(), &info, &err), 0) << err;
    EXPECT_STREQ(info.szUnique, "ardo_x86_64_qn480");
    EXPECT_EQ(info.versionNumber, 701);
    EXPECT_EQ(info.buildNumber, 42218);
    std::string tar = RootTar(patch);
    EXPECT_EQ(info.extractSizeKB, static_cast<int64_t>((tar.size() + 1023) / 1024));
    EXPECT_EQ(info.packageExtractSizeKB, (5000 + 3000 + 1023) / 1024);
    EXPECT_EQ(ARDOCksumCheckDir(patch.c_str(), 1), 0);
    std::string sums = toolrun::Slurp(patch + "/checksum.ardo");
    for (const char* listed : {" zImage ", " rd.gz ", " grub_cksum.ardo ", " hda1.tgz ", " updater ", " VERSION ",
                               " stage2 ", " grub.conf ", " GRUB_VER ", " ardofwupgrade "})
        EXPECT_NE(sums.find(listed), std::string::npos) << listed;
    // The GRUB checksum file holds the lines of the GRUB files.
    std::string grub = toolrun::Slurp(patch + "/grub_cksum.ardo");
    EXPECT_NE(grub.find(" stage2 "), std::string::npos);
    EXPECT_NE(grub.find(" grub.conf "), std::string::npos);

    // The root archive: the tree, in independent blocks with their sizes.
    EXPECT_NE(tar.find("./etc/motd"), std::string::npos);
    auto list = toolrun::Run({"/usr/bin/xz", "--robot", "--list", "-vv", patch + "/hda1.tgz"});
    ASSERT_EQ(list.status, 0);
    // Every block header carries its compressed and uncompressed sizes
    // ("cu"), which the parallel decompression needs.
    int blocks = 0;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("block\t", 0) != 0) continue;
        blocks++;
        EXPECT_NE(line.find("\tcu\t"), std::string::npos) << line;
    }
    EXPECT_GE(blocks, 7);   // 500 KB of tar in 64 KiB blocks
}

TEST_F(CreateTest, RootTarIsKeptByteForByte) {
    std::string tarBytes = SampleContent("tar", 10240 * 3 + 512, 5);
    Put(d / "in/root.tar", tarBytes);
    auto args = Args(d / "out/patch");
    args.insert(args.end(), {"--root-tar", d / "in/root.tar"});
    auto r = toolrun::Tool(args, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RootTar(d / "out/patch"), tarBytes);
    UPDT_PATCH_INFO info{};
    int err = 0;
    ASSERT_EQ(UPDTGetPatchInfo((d / "out/patch").c_str(), &info, &err), 0);
    EXPECT_EQ(info.extractSizeKB, 31);
}

TEST_F(CreateTest, FailuresLeaveNothingBehind) {
    std::string in = d / "in";
    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> change;
        int status;
        std::string message;
    } cases[] = {
        {"missing kernel", [&](auto& a) { a[11] = in + "/none"; },
         naospatch::kExitInput, "cannot open " + in + "/none"},
        {"root tree missing", [&](auto& a) { a.back() = in + "/no-tree"; }, naospatch::kExitInput, "is not a directory"},
        {"link in the packages", [&](auto&) { fs::create_symlink("/etc/passwd", in + "/packages/extra/link"); },
         naospatch::kExitInput, "neither a regular file nor a directory"},
        {"model with a quote", [&](auto& a) { a[3] = "qn\"480"; }, naospatch::kExitUsage, "--model"},
        {"major version 1", [&](auto& a) { a[5] = "1.9"; }, naospatch::kExitUsage, "--version"},
        {"endless counter", [&](auto& a) { a[9] = "99999999999999999999"; }, naospatch::kExitUsage, "--counter"},
        {"GRUB version without a stage file", [&](auto& a) { a.erase(a.begin() + 16, a.begin() + 18); },
         naospatch::kExitUsage, "--grub-version needs"},
        {"reserved name", [&](auto& a) { a.insert(a.end(), {"--file", "VERSION=" + in + "/zImage"}); },
         naospatch::kExitUsage, "written by create itself"},
        {"root tar a FIFO nobody writes", [&](auto& a) {
             ASSERT_EQ(mkfifo((in + "/fifo.tar").c_str(), 0600), 0);
             a[a.size() - 2] = "--root-tar";
             a.back() = in + "/fifo.tar";
         }, naospatch::kExitInput, "not a regular file"},
    };
    for (const Case& c : cases) {
        auto args = Args(d / "out/patch");
        args.insert(args.end(), {"--root-tree", in + "/tree"});
        c.change(args);
        auto r = toolrun::Tool(args, d.path());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_TRUE(fs::is_empty(d / "out")) << c.name;
        fs::remove(in + "/packages/extra/link");
    }

    // An output that exists is refused and left as it was.
    Put(d / "out/patch/mine", "keep");
    auto args = Args(d / "out/patch");
    args.insert(args.end(), {"--root-tree", in + "/tree"});
    auto r = toolrun::Tool(args, d.path());
    EXPECT_EQ(r.status, naospatch::kExitExists);
    EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d / "out")) names.insert(e.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"patch"});
    EXPECT_EQ(toolrun::Slurp(d / "out/patch/mine"), "keep");
}

// Interrupted half-way (a root tar of 16 GiB of holes keeps it busy long
// enough), create removes what it had begun.
TEST_F(CreateTest, InterruptedCreateLeavesNothing) {
    Put(d / "in/root.tar", "");
    fs::resize_file(d / "in/root.tar", 16ull << 30);
    auto args = Args(d / "out/patch");
    args.insert(args.end(), {"--root-tar", d / "in/root.tar"});
    args.insert(args.begin(), NAOS_PATCH_BIN);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The half-made patch appears as a hidden directory beside the output,
    // with the copied boot files in it.
    bool begun = false;
    for (int i = 0; i < 1000 && !begun; i++) {
        for (const auto& e : fs::directory_iterator(d / "out"))
            if (fs::exists(e.path() / "updater")) begun = true;
        if (!begun) usleep(10000);
    }
    EXPECT_TRUE(begun);
    usleep(100000);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_TRUE(fs::is_empty(d / "out"));
}

}  // namespace
