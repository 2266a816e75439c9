// naos-patch create: the patch it makes is what the appliance reads, and a
// failure leaves nothing behind.
#include <gtest/gtest.h>
#include <elf.h>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/manifest.h"
#include "lib/cksum/cksum_check_dir.h"
#include "support/sample_patch.h"
#include "support/tar_writer.h"
#include "support/temp_dir.h"
#include "tests/tools/naos_patch/tool_run.h"
#include "tools/naos_patch/cli.h"
#include "updater/version/version_info.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SampleContent;
using testsupport::SampleProgram;
using testsupport::TarArchive;
using testsupport::TarDir;
using testsupport::TarEntry;
using testsupport::TarFile;
using testsupport::TempDir;
using toolrun::Put;

// The inputs of a patch in a temporary directory: "in/" holds the files,
// "in/tree" the root file system; patches are made in "out/".
class CreateTest : public ::testing::Test {
protected:
    // Must be repeatable: two table tests call it again before each case, to put back the inputs
    // that the case before has overwritten. It removes nothing, so a case that adds a link or a
    // FIFO among the inputs needs it taken away by its test.
    void SetUp() override {
        Put(d / "in/zImage", SampleContent("zImage", 70001, 3));
        Put(d / "in/rd.gz", SampleContent("rd.gz", 150003, 3));
        Put(d / "in/updater", SampleProgram(9000, 3));
        Put(d / "in/stage2", SampleContent("stage2", 5000, 3));
        Put(d / "in/grub.conf", "timeout 3\nserial --unit=1 --speed=115200\n");
        Put(d / "in/tree/etc/motd", "welcome\n");
        // The size counts: 300000 + 200000 bytes fill more than seven blocks of 65536, which the
        // block count in the first test relies on.
        Put(d / "in/tree/usr/lib/root.img", SampleContent("root", 300000, 3) + std::string(200000, 'x'));
        // The sizes of the two packages, 5000 and 3000, come back in the expected
        // packageExtractSizeKB; change them together.
        Put(d / "in/packages/base.spk", SampleContent("base", 5000, 3));
        Put(d / "in/packages/extra/more.spk", SampleContent("more", 3000, 3));
        fs::create_directories(d / "out");
    }

    // A complete command line but for the root file system: each test appends --root-tree or
    // --root-tar itself. The order is fixed, because the failure cases change arguments by index:
    // 3 is the model, 5 the version, 9 the counter, 11 the kernel path, and 16 and 17 are --stage2
    // with its value. New options belong at the end.
    std::vector<std::string> Args(const std::string& output) const {
        std::string in = d / "in";
        return {"create", output, "--model", "ardo_x86_64_qn480", "--version", "7.1", "--build", "42218",
                "--counter", "7", "--kernel", in + "/zImage", "--ramdisk", in + "/rd.gz", "--updater",
                in + "/updater", "--stage2", in + "/stage2", "--grub-conf", in + "/grub.conf", "--grub-version", "4",
                "--packages", in + "/packages", "--xz-preset", "0", "--block-size", "65536"};
    }

    // Decompresses the root archive of a patch.
    static std::string RootTar(const std::string& patch) {
        // The archive is xz data in spite of its .tgz name, so xz unpacks it to standard output,
        // where the test gets the plain tar as a string.
        auto r = toolrun::Run({"/usr/bin/xz", "-dc", patch + "/hda1.tgz"});
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns a string.
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // GoogleTest makes a new fixture object for each test, so the tests share no inputs or outputs
    // and may run in any order.
    TempDir d;
};

// Makes one full patch from a tree and looks at it three ways: the bare files, the readers the
// system itself uses, and the xz tool's view of the root archive.
TEST_F(CreateTest, PatchIsWhatTheApplianceReads) {
    auto args = Args(d / "out/patch");
    // The extra --file entry takes NAME=PATH: the updater program is stored a second time, at the
    // top of the patch, under the name before the equals sign.
    args.insert(args.end(), {"--root-tree", d / "in/tree", "--file", "ardofwupgrade=" + (d / "in/updater")});
    auto r = toolrun::Tool(args, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string patch = d / "out/patch";
    std::set<std::string> names;
    // Lists the top level only, without descending into packages; the nested package is compared
    // on its own below.
    for (const auto& e : fs::directory_iterator(patch)) names.insert(e.path().filename());
    // The whole set is compared, so a file too many, such as a leftover work file, fails the test
    // just as a missing one does.
    EXPECT_EQ(names, (std::set<std::string>{"GRUB_VER", "VERSION", "ardofwupgrade", "checksum.ardo", "grub.conf",
                                            "grub_cksum.ardo", "hda1.tgz", "packages", "patch.manifest", "rd.gz", "stage2",
                                            "updater", "zImage"}));
    EXPECT_EQ(toolrun::Slurp(patch + "/zImage"), toolrun::Slurp(d / "in/zImage"));
    EXPECT_EQ(toolrun::Slurp(patch + "/packages/extra/more.spk"), toolrun::Slurp(d / "in/packages/extra/more.spk"));
    EXPECT_EQ(toolrun::Slurp(patch + "/GRUB_VER"), "GRUB_VERSION=4\n");
    struct stat st {};
    ASSERT_EQ(stat((patch + "/updater").c_str(), &st), 0);
    // The fixture sets no mode on the updater it writes, so the execute bits are checked here on
    // the finished patch.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // The system's own readers accept it.
    UPDT_PATCH_INFO info{};
    int err = 0;
    ASSERT_EQ(UPDTGetPatchInfo(patch.c_str(), &info, &err), 0) << err;
    EXPECT_STREQ(info.szUnique, "ardo_x86_64_qn480");
    // Version "7.1" from the command line reads back as the single number 701.
    EXPECT_EQ(info.versionNumber, 701);
    EXPECT_EQ(info.buildNumber, 42218);
    std::string tar = RootTar(patch);
    // Sizes are rounded up to whole KB: a tar of 1536 bytes gives (1536 + 1023) / 1024 = 2, not 1.
    EXPECT_EQ(info.extractSizeKB, static_cast<int64_t>((tar.size() + 1023) / 1024));
    // The packages count by the sum of their sizes, rounded up once: 8000 bytes give 9023 / 1024 =
    // 8.
    EXPECT_EQ(info.packageExtractSizeKB, (5000 + 3000 + 1023) / 1024);
    EXPECT_EQ(ARDOCksumCheckDir(patch.c_str(), 1), 0);
    std::string sums = toolrun::Slurp(patch + "/checksum.ardo");
    // The spaces on both sides make the whole name match, so that an entry which merely contains
    // it, as in a longer path, does not count.
    for (const char* listed : {" zImage ", " rd.gz ", " grub_cksum.ardo ", " hda1.tgz ", " updater ", " VERSION ",
                               " stage2 ", " grub.conf ", " GRUB_VER ", " ardofwupgrade "})
        EXPECT_NE(sums.find(listed), std::string::npos) << listed;
    // The GRUB checksum file holds the lines of the GRUB files.
    std::string grub = toolrun::Slurp(patch + "/grub_cksum.ardo");
    // Both names must stand in this second list as well as in checksum.ardo, which is searched for
    // them above.
    EXPECT_NE(grub.find(" stage2 "), std::string::npos);
    EXPECT_NE(grub.find(" grub.conf "), std::string::npos);

    // The root archive: the tree, in independent blocks with their sizes.
    EXPECT_NE(tar.find("./etc/motd"), std::string::npos);
    // The second -v is what adds the column of size flags to the block lines, and --robot
    // separates the columns with tabs, which the searches below depend on.
    auto list = toolrun::Run({"/usr/bin/xz", "--robot", "--list", "-vv", patch + "/hda1.tgz"});
    ASSERT_EQ(list.status, 0);
    // Every block header carries its compressed and uncompressed sizes
    // ("cu"), which the parallel decompression needs.
    int blocks = 0;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
        // The robot listing also has lines for the file, the streams and the totals; only those
        // whose first column is "block" are counted.
        if (line.rfind("block\t", 0) != 0) continue;
        blocks++;
        EXPECT_NE(line.find("\tcu\t"), std::string::npos) << line;
    }
    // 500000 / 65536 is 7.6, so the contents of root.img alone fill seven blocks and begin an
    // eighth. The bound is a minimum, which leaves room for the tar's own headers and padding.
    EXPECT_GE(blocks, 7);   // 500 KB of tar in 64 KiB blocks
}

// The manifest lists every directory and file with its mode, and create
// gives them fixed modes (0755 for directories and programs, 0644
// otherwise) whatever the maker's umask.
TEST_F(CreateTest, ManifestListsEveryEntryWithAFixedMode) {
    Put(d / "in/tool", "#!/bin/sh\n");
    // The sources get 0700, a mode that is expected nowhere in the patch, so copying the source
    // modes instead of setting fixed ones would show.
    chmod((d / "in/tool").c_str(), 0700);
    chmod((d / "in/packages/extra").c_str(), 0700);
    auto args = Args(d / "out/patch");
    args.insert(args.end(), {"--root-tree", d / "in/tree", "--file", "ardofwupgrade=" + (d / "in/tool")});
    // The tool inherits this umask. Modes merely asked for at creation would come out as 0700 and
    // 0600 instead of 0755 and 0644.
    mode_t old = umask(077);
    auto r = toolrun::Tool(args, d.path());
    // Put back before the first ASSERT can leave the test, because the umask belongs to the whole
    // process and would reach the tests that follow.
    umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string patch = d / "out/patch";
    AUTH_MANIFEST m;
    std::string why;
    ASSERT_TRUE(AuthParseManifest(toolrun::Slurp(patch + "/patch.manifest"), &m, &why)) << why;
    EXPECT_EQ(m.manifestVersion, 2u);
    // Vectors and not sets: the order of the manifest is part of the check. It is byte order of
    // the paths, so capitals come before small letters, and "grub.conf" before "grub_cksum.ardo"
    // because '.' sorts before '_'.
    std::vector<std::pair<std::string, uint32_t>> dirs, files, want = {{"packages", 0755}, {"packages/extra", 0755}};
    for (const auto& e : m.dirs) dirs.emplace_back(e.path, e.mode);
    EXPECT_EQ(dirs, want);
    for (const auto& e : m.files) files.emplace_back(e.path, e.mode);
    // The manifest does not list itself: patch.manifest is in the patch but not among these files.
    want = {{"GRUB_VER", 0644}, {"VERSION", 0644}, {"ardofwupgrade", 0755}, {"checksum.ardo", 0644},
            {"grub.conf", 0644}, {"grub_cksum.ardo", 0644}, {"hda1.tgz", 0644}, {"packages/base.spk", 0644},
            {"packages/extra/more.spk", 0644}, {"rd.gz", 0644}, {"stage2", 0644}, {"updater", 0755}, {"zImage", 0644}};
    EXPECT_EQ(files, want);
    // The modes are the entries' own.
    for (const auto& [path, mode] : files) {
        struct stat st {};
        ASSERT_EQ(stat((patch + "/" + path).c_str(), &st), 0) << path;
        // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits, so one of these
        // left on an entry fails too.
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
    for (const auto& [path, mode] : dirs) {
        struct stat st {};
        ASSERT_EQ(stat((patch + "/" + path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
}

// A tar made elsewhere is taken as it is, in the forms a root tar holds:
// POSIX and GNU headers, a GNU long name, a pax path, links.
TEST_F(CreateTest, RootTarIsKeptByteForByte) {
    // 10 + 150 = 160 characters, more than the 100 that the name field of a tar header holds, so
    // the name needs a long-name record before its member.
    const std::string longName = "usr/share/" + std::string(150, 'n');
    TarEntry gnuDir = TarDir("etc/"), unnamed = TarFile("usr/lib/root.img", SampleContent("root", 30000, 5));
    gnuDir.gnu = true;
    // Without owner names the member is left with its numeric owner alone, a form that must pass
    // the owner check too.
    unnamed.uname = unnamed.gname = "";
    // The member after a GNU long-name record carries only the first 100 characters of its name; a
    // reader must take the full name from the record.
    TarEntry cut = TarFile(longName.substr(0, 100), "long\n");
    cut.gnu = true;
    // The order matters: a hard link comes after its target, and the long-name and pax records
    // each stand directly before the member they rename. The link names its target with a leading
    // "./" while the member has none, so both spellings must count as one name.
    std::string tarBytes = TarArchive({TarDir("./"), gnuDir, TarFile("etc/motd", "welcome\n"), unnamed,
                                       testsupport::TarHardLink("usr/lib/again.img", "./usr/lib/root.img"),
                                       testsupport::TarSymlink("bin/sh", "/usr/bin/busybox"),
                                       testsupport::TarLongName(longName), cut,
                                       testsupport::TarPax("path", "usr/share/pax-named"), TarFile("cut-short", "pax\n")});
    Put(d / "in/root.tar", tarBytes);
    // The reference tool reads it as it should.
    auto listed = toolrun::Run({"/bin/tar", "-tf", d / "in/root.tar"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The two names in sequence show that tar applied both records; otherwise it would list the
    // 100-character name and "cut-short".
    EXPECT_NE(listed.out.find(longName + "\nusr/share/pax-named\n"), std::string::npos) << listed.out;

    auto args = Args(d / "out/patch");
    args.insert(args.end(), {"--root-tar", d / "in/root.tar"});
    auto r = toolrun::Tool(args, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares the complete archive, so unpacking and packing it again would fail even if the
    // contents stayed the same.
    EXPECT_EQ(RootTar(d / "out/patch"), tarBytes);
    UPDT_PATCH_INFO info{};
    int err = 0;
    ASSERT_EQ(UPDTGetPatchInfo((d / "out/patch").c_str(), &info, &err), 0);
    EXPECT_EQ(info.extractSizeKB, static_cast<int64_t>((tarBytes.size() + 1023) / 1024));
}

// Each case spoils one thing in a command line that otherwise works, then expects its exit status,
// a piece of its message and an empty output directory. The last part tries an output that is
// there already.
TEST_F(CreateTest, FailuresLeaveNothingBehind) {
    std::string in = d / "in";
    // The change gets the finished argument list and edits it in place, or leaves it alone and
    // alters the files instead. Wrong options expect kExitUsage, bad files kExitInput.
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
        {"standard input as an input", [&](auto& a) { a[11] = "-"; }, naospatch::kExitUsage,
         "--kernel: create reads files, not standard input"},
        {"root tar a FIFO nobody writes", [&](auto& a) {
             // Opening a FIFO for reading normally blocks until a writer comes, and none does
             // here. The tool has to find out what it is without waiting, or the test would hang.
             // A failed ASSERT leaves only this lambda, not the test.
             ASSERT_EQ(mkfifo((in + "/fifo.tar").c_str(), 0600), 0);
             // The last two arguments are the --root-tree pair; both are replaced, because the
             // option changes along with its path.
             a[a.size() - 2] = "--root-tar";
             a.back() = in + "/fifo.tar";
         }, naospatch::kExitInput, "not a regular file"},
    };
    for (const Case& c : cases) {
        auto args = Args(d / "out/patch");
        // Appended before the change runs, since cases reach the root path as the last argument
        // and its option as the one before.
        args.insert(args.end(), {"--root-tree", in + "/tree"});
        c.change(args);
        auto r = toolrun::Tool(args, d.path());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        // Hidden entries count as well, so a work directory left beside the output is noticed.
        EXPECT_TRUE(fs::is_empty(d / "out")) << c.name;
        // Only one case makes this link, but the cases share their inputs, and a link left there
        // would spoil those that follow. Removing a path that does not exist is no error.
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
    // The existing directory must be the only entry: no work directory may stay beside it.
    EXPECT_EQ(names, std::set<std::string>{"patch"});
    EXPECT_EQ(toolrun::Slurp(d / "out/patch/mine"), "keep");
}

// Every input is checked before any work: a refusal names the input and
// the rule (status 3), and the output, in a directory that does not exist,
// is never begun (beginning it would fail with status 1).
TEST_F(CreateTest, InputsAreCheckedBeforeAnyWork) {
    const std::string in = d / "in";
    // The same bytes that SetUp writes, so that a patched copy differs from an accepted input in
    // nothing but the bytes a case names.
    const std::string kernel = SampleContent("zImage", 70001, 3), program = SampleProgram(9000, 3);
    // Works on its own copy and overwrites bytes from the given offset on, keeping the size.
    // Values are little-endian: {0, 0, 0, 1} written at 0x24C makes the payload length 0x01000000,
    // or 16 MiB, far beyond the 70001 bytes of the file. The offset plus the number of bytes must
    // stay within the string.
    auto patched = [](std::string bytes, size_t at, std::initializer_list<unsigned char> with) {
        for (unsigned char b : with) bytes[at++] = static_cast<char>(b);
        return bytes;
    };
    // Writes the members as the root tar and returns the options that select it, so a case can be
    // a single return statement.
    auto tar = [&](const std::vector<TarEntry>& entries) {
        Put(in + "/root.tar", TarArchive(entries));
        return std::vector<std::string>{"--root-tar", in + "/root.tar"};
    };
    // Sets the user and group numbers alike but only the user's name; the group name stays as the
    // entry had it, hence "maker:root" in the expected messages. Number 0 under another name is
    // refused as well, since tar programs may go by the name first.
    auto owned = [](TarEntry e, uint64_t uid, const char* name) {
        e.uid = e.gid = uid;
        e.uname = name;
        return e;
    };
    using testsupport::TarHardLink;
    using testsupport::TarNode;
    using testsupport::TarSymlink;
    // The change runs after SetUp and may rewrite any input. It returns the root options to use;
    // an empty list means the ordinary tree.
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> change;   // the options that replace the defaults
        std::string message;
    } cases[] = {
        {"kernel of noise", [&] { Put(in + "/zImage", SampleContent("noise", 70001, 3)); return std::vector<std::string>{}; },
         "--kernel " + in + "/zImage: not an x86 Linux kernel image"},
        {"kernel not loaded high", [&] { Put(in + "/zImage", patched(kernel, 0x211, {0})); return std::vector<std::string>{}; },
         "--kernel " + in + "/zImage: not a bzImage"},
        {"32-bit kernel", [&] { Put(in + "/zImage", patched(kernel, 0x236, {0})); return std::vector<std::string>{}; },
         "not a 64-bit kernel"},
        {"kernel cut after its setup", [&] { Put(in + "/zImage", kernel.substr(0, 2560)); return std::vector<std::string>{}; },
         "no protected-mode kernel after the 2560 bytes of setup"},
        {"kernel payload past its end", [&] { Put(in + "/zImage", patched(kernel, 0x24C, {0, 0, 0, 1})); return std::vector<std::string>{}; },
         "lies past the end of the file"},
        {"empty ramdisk", [&] { Put(in + "/rd.gz", ""); return std::vector<std::string>{}; }, "--ramdisk " + in + "/rd.gz: empty"},
        {"ramdisk of text", [&] { Put(in + "/rd.gz", "initrd\n"); return std::vector<std::string>{}; },
         "--ramdisk " + in + "/rd.gz: not a ramdisk (neither a gzip, an xz nor a cpio archive)"},
        {"updater a script", [&] { Put(in + "/updater", "#!/bin/sh\nexit 0\n"); return std::vector<std::string>{}; },
         "--updater " + in + "/updater: not an ELF file"},
        {"updater for another machine", [&] { Put(in + "/updater", patched(program, 18, {183, 0})); return std::vector<std::string>{}; },
         "not an x86-64 program"},
        {"updater an object file", [&] { Put(in + "/updater", patched(program, 16, {ET_REL, 0})); return std::vector<std::string>{}; },
         "not an executable (ELF type 1)"},
        {"updater a shared library", [&] { Put(in + "/updater", patched(program, 16, {ET_DYN, 0})); return std::vector<std::string>{}; },
         "a shared library, not a program"},
        {"updater entering nowhere", [&] { Put(in + "/updater", patched(program, 24, {0, 0, 0x50})); return std::vector<std::string>{}; },
         "its entry point lies in no executable loaded segment"},
        {"root tar of noise", [&] { Put(in + "/root.tar", SampleContent("noise", 10240, 3)); return std::vector<std::string>{"--root-tar", in + "/root.tar"}; },
         "--root-tar " + in + "/root.tar: not a tar: a header checksum does not match (the header at byte 0)"},
        {"absolute name", [&] { return tar({TarFile("/etc/passwd", "x")}); }, "member \"/etc/passwd\" has an absolute name"},
        {"name climbing out", [&] { return tar({TarFile("usr/../../etc/x", "x")}); }, "member \"usr/../../etc/x\" has a \"..\" component"},
        {"empty component", [&] { return tar({TarFile("usr//x", "x")}); }, "has an empty component"},
        {"long name climbing out", [&] { return tar({testsupport::TarLongName("../" + std::string(120, 'l')), TarFile("short", "x")}); },
         "has a \"..\" component"},
        {"pax path absolute", [&] { return tar({testsupport::TarPax("path", "/etc/shadow"), TarFile("shadow", "x")}); },
         "member \"/etc/shadow\" has an absolute name"},
        {"hard link to a later member", [&] { return tar({TarHardLink("a", "b"), TarFile("b", "x")}); },
         "member \"a\" is a hard link to \"b\", which is not an earlier member"},
        {"hard link out", [&] { return tar({TarHardLink("passwd", "../etc/passwd")}); }, "links to \"../etc/passwd\", which has a \"..\" component"},
        {"hard link to a directory", [&] { return tar({TarDir("d/"), TarHardLink("x", "d")}); }, "is a hard link to \"d\""},
        {"member under a symbolic link", [&] { return tar({TarSymlink("etc", "/etc"), TarFile("etc/passwd", "x")}); },
         "member \"etc/passwd\" lies under the symbolic link \"etc\""},
        {"symbolic link over a directory", [&] { return tar({TarFile("lib/x", "x"), TarSymlink("lib", "/usr/lib")}); },
         "member \"lib\" is a symbolic link over the directory of the earlier member \"lib/x\""},
        {"device", [&] { return tar({TarNode("dev/sda", '4')}); }, "member \"dev/sda\" is a device (a root archive holds none unless --allow-special"},
        {"FIFO", [&] { return tar({TarNode("run/fifo", '6')}); }, "member \"run/fifo\" is a FIFO"},
        {"another owner", [&] { return tar({owned(TarFile("etc/motd", "x"), 1000, "maker")}); },
         "member \"etc/motd\" belongs to 1000:1000 (maker:root), not to root 0:0 (--keep-owners"},
        {"an owner by name", [&] { return tar({owned(TarFile("etc/motd", "x"), 0, "maker")}); }, "belongs to 0:0 (maker:root)"},
        {"sparse member", [&] { TarEntry e = TarFile("s", ""); e.type = 'S'; return tar({e}); }, "a member of type 'S'"},
        {"no end", [&] { Put(in + "/root.tar", testsupport::TarMemberBytes(TarFile("a", "x"))); return std::vector<std::string>{"--root-tar", in + "/root.tar"}; },
         "it ends without the two zero blocks of its end"},
        {"bytes after the end", [&] { Put(in + "/root.tar", TarArchive({TarFile("a", "x")}) + TarFile("b", "y").data + std::string(511, 'z')); return std::vector<std::string>{"--root-tar", in + "/root.tar"}; },
         "bytes after the end of the archive"},
        {"no member", [&] { return tar({}); }, "the archive holds no member"},
        {"FIFO in the tree", [&] { mkfifo((in + "/tree/etc/initctl").c_str(), 0600); return std::vector<std::string>{}; },
         "--root-tree " + in + "/tree: etc/initctl is a FIFO"},
    };
    // The parent directory is missing on purpose. It must still be missing at the end, which the
    // check after the loop shows by finding "out" empty.
    const std::string output = d / "out/absent/patch";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the file that the case before has spoiled, which could otherwise be reported in
        // place of the fault this case is about.
        SetUp();
        auto args = Args(output);
        std::vector<std::string> root = c.change();
        if (root.empty()) root = {"--root-tree", in + "/tree"};
        args.insert(args.end(), root.begin(), root.end());
        auto r = toolrun::Tool(args, d.path());
        EXPECT_EQ(r.status, naospatch::kExitInput) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one line end: the tool reports one fault in one line, with no further errors
        // after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // SetUp writes files but does not remove this FIFO, so it is taken away here; for the
        // other cases the call does nothing.
        fs::remove(in + "/tree/etc/initctl");
    }
    EXPECT_TRUE(fs::is_empty(d / "out"));
}

// What the checks accept: each other ramdisk format, a program with an
// interpreter, devices and FIFOs when allowed, other owners when kept.
TEST_F(CreateTest, InputsTheChecksAccept) {
    const std::string in = d / "in";
    // The smallest cpio archive, just its end record. The header has 6 + 13 * 8 = 110 characters;
    // the twelfth field, 0000000B, is the name's length of 11 with its NUL. 110 + 11 = 121 is
    // padded to 124, a multiple of 4, so one NUL ends the name and three fill up.
    std::string cpio = "070701" + std::string(11 * 8, '0') + "0000000B" + "00000000" + "TRAILER!!!" + std::string(4, '\0');
    auto tar = [&](TarEntry e) {
        Put(in + "/root.tar", TarArchive({e}));
        return std::vector<std::string>{"--root-tar", in + "/root.tar"};
    };
    TarEntry other = TarFile("home/maker/notes", "x");
    // The same kind of foreign owner that the test before expects to be refused; here
    // --keep-owners lets it through.
    other.uid = other.gid = 1000;
    other.uname = other.gname = "maker";
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> change;
    } cases[] = {
        {"xz ramdisk", [&] {
             // The xz data goes into a file still called rd.gz, so the format has to be told from
             // the content and not from the name.
             auto r = toolrun::Run({"/usr/bin/xz", "-0", "-c", in + "/stage2"});
             Put(in + "/rd.gz", r.out);
             return std::vector<std::string>{};
         }},
        {"cpio ramdisk", [&] { Put(in + "/rd.gz", cpio); return std::vector<std::string>{}; }},
        {"dynamic program", [&] { fs::copy_file("/bin/true", in + "/updater", fs::copy_options::overwrite_existing); return std::vector<std::string>{}; }},
        {"device allowed", [&] {
             // Type '3' is a character device, while the refused one in the test before is of type
             // '4', a block device.
             auto args = tar(testsupport::TarNode("dev/console", '3'));
             args.push_back("--allow-special");
             return args;
         }},
        {"FIFO allowed", [&] {
             auto args = tar(testsupport::TarNode("run/initctl", '6'));
             args.push_back("--allow-special");
             return args;
         }},
        {"owners kept", [&] {
             auto args = tar(other);
             args.push_back("--keep-owners");
             return args;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Create refuses an output that exists, so the patch of the case before has to go first.
        fs::remove_all(d / "out/patch");
        auto args = Args(d / "out/patch");
        std::vector<std::string> root = c.change();
        // The empty list is tested first, because root[0] must not be read then. Cases that bring
        // no --root-tar get the ordinary tree put in front of whatever options they return.
        if (root.empty() || root[0] != "--root-tar") root.insert(root.begin(), {"--root-tree", in + "/tree"});
        args.insert(args.end(), root.begin(), root.end());
        auto r = toolrun::Tool(args, d.path());
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// The children of a process that run the program comm ("xz").
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& comm) {
    // Takes a snapshot of /proc, so callers have to poll. A child that has ended but has not been
    // waited for is still found, since its entry stays until then.
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        // Only entries made wholly of digits are processes; names such as "self" or "meminfo" are
        // passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": comm may hold spaces, so from the last ')'.
        std::string stat = toolrun::Slurp(e.path() / "stat");
        // Text without both parentheses is skipped below, for instance an empty one from a process
        // that has ended since the listing.
        size_t close = stat.rfind(')'), open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        // Skips the parenthesis and the space after it: from "812 (my prog) S 640 ..." this leaves
        // "S 640 ...", which gives state S and parent 640.
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) found.push_back(std::stoi(name));
    }
    return found;
}

// Interrupted half-way (a root tar of one member of 8 GiB of holes keeps
// it busy long enough), create kills its xz, removes what it had begun and ends with
// 128 + the signal. The signal goes to the tool alone, not to its children
// as a terminal's ^C does to the whole group: the tool itself must stop xz,
// also one that ignores SIGTERM and reads nothing (a stand-in bound over
// /usr/bin/xz in a mount namespace of the tool's own).
TEST_F(CreateTest, InterruptedCreateLeavesNothing) {
    // The size field of a plain tar header has 11 octal digits, so it ends just below 8 GiB. This
    // is the largest multiple of 512 under that limit, and it needs no padding after the data.
    const uint64_t holes = (8ull << 30) - 512;
    TarEntry member = TarFile("holes.img", "");
    member.size = holes;
    Put(d / "in/root.tar", testsupport::TarHeader(member));
    // Growing the file adds a hole that reads as zeros and takes hardly any disk space. The zeros
    // serve both as the member's data and as the zero blocks that end the archive.
    fs::resize_file(d / "in/root.tar", 512 + holes + testsupport::TarEnd().size());
    // Signals ignored by the shell stay ignored across exec, so the sleep that replaces it cannot
    // be ended by TERM, INT or HUP, only by SIGKILL. The exec also keeps the process number and
    // changes the process name to "sleep".
    Put(d / "stubborn-xz", "#!/bin/sh\ntrap '' TERM INT HUP\nexec sleep 1000\n");
    fs::permissions(d / "stubborn-xz", fs::perms(0755));
    struct Case {
        int sig;
        bool stubborn;
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGTERM, true}};
    for (const Case& c : cases) {
        auto args = Args(d / "out/patch");
        args.insert(args.end(), {"--root-tar", d / "in/root.tar"});
        args.insert(args.begin(), NAOS_PATCH_BIN);
        std::string standIn = d / "stubborn-xz";
        // Forked here and not run through toolrun, because the test needs the process number while
        // the tool is still at work.
        pid_t pid = fork();
        if (pid == 0) {
            // Mounts are made private first, so that the bind over /usr/bin/xz does not spread to
            // the rest of the system. This takes the right to mount; without it the child ends
            // with 126 and the wait below finds no patch begun.
            if (c.stubborn && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                               mount(standIn.c_str(), "/usr/bin/xz", nullptr, MS_BIND, nullptr) != 0))
                _exit(126);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit keeps the child from running the exit handlers
            // and flushing the buffers it copied from the test process.
            _exit(127);
        }
        // The half-made patch appears as a hidden directory beside the
        // output, with the copied boot files in it, and xz runs.
        bool begun = false;
        std::vector<pid_t> xz;
        // Waits for both signs at most 1000 * 10 ms = 10 s. Either one alone would be too early:
        // the signal should arrive with files to remove and a child to stop.
        for (int i = 0; i < 1000 && (!begun || xz.empty()); i++) {
            for (const auto& e : fs::directory_iterator(d / "out"))
                if (fs::exists(e.path() / "updater")) begun = true;
            // For the stubborn case it waits for "sleep" and not for the script, because only then
            // is it sure that the traps are set.
            xz = ChildrenNamed(pid, c.stubborn ? "sleep" : "xz");
            if (!begun || xz.empty()) usleep(10000);
        }
        EXPECT_TRUE(begun) << c.sig;
        ASSERT_EQ(xz.size(), 1u) << c.sig;
        usleep(100000);
        kill(pid, c.sig);
        int status = 0;
        pid_t ended = 0;
        // Polls with WNOHANG for about 10 s, so a tool that ignores the signal fails the test and
        // does not block it for good. The value stays 0 while the tool runs, also through the
        // clean-up below, so the ASSERT after that still reports the hang.
        for (int i = 0; i < 1000 && ended == 0; i++) {
            ended = waitpid(pid, &status, WNOHANG);
            if (ended == 0) usleep(10000);
        }
        if (ended == 0) {   // the tool hangs: end it and its child, and say so
            kill(xz[0], SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_EQ(ended, pid) << "still running 10 s after the signal";
        // The tool has to catch the signal and exit by itself; death by the signal would not count
        // as an exit. The status is 128 + 2 = 130 for SIGINT and 128 + 15 = 143 for SIGTERM.
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig) << c.sig;
        EXPECT_TRUE(fs::is_empty(d / "out")) << c.sig;
        // Reaped by the tool, not left to run on (or to linger as an orphan).
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(xz[0]))) << c.sig;
    }
}

// The progress bar: drawn on a terminal only, with the rate and the time
// left, ending at 100% with the time it took; nothing of it on a file.
TEST_F(CreateTest, ProgressBarOnlyOnATerminal) {
    // A tar of 128 MiB: one member of holes.
    TarEntry member = TarFile("holes.img", "");
    // One header block and two zero blocks at the end make up the three subtracted, so the whole
    // tar is exactly 128 MiB, the figure expected in the last drawing.
    member.size = (128ull << 20) - 3 * 512;
    Put(d / "in/root.tar", testsupport::TarHeader(member));
    fs::resize_file(d / "in/root.tar", 128ull << 20);
    auto args = Args(d / "out/patch");
    args.insert(args.end(), {"--root-tar", d / "in/root.tar"});

    // Standard error on a terminal (standard output is not one).
    auto onTerminal = [&](const std::vector<std::string>& extra) {
        // Runs the tool with a pseudo-terminal as standard error and returns everything written to
        // it. It requires success and removes the patch, so it can be called again with the same
        // output path.
        std::vector<std::string> argv = args;
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.begin(), NAOS_PATCH_BIN);
        int master = -1, slave = -1;
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            // Input and output go to /dev/null, so standard error is the only one of the three
            // that is a terminal, and what is read back comes from it alone.
            dup2(null, 0);
            dup2(null, 1);
            dup2(slave, 2);
            std::vector<char*> v;
            for (auto& a : argv) v.push_back(a.data());
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        // The test's own copy has to be closed: while any copy of the slave end is open, the read
        // below would wait and not report the end.
        close(slave);
        std::string seen;
        char buf[4096];
        for (;;) {
            ssize_t n = read(master, buf, sizeof buf);   // EIO once the tool and its children closed it
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
        close(master);
        int status = 0;
        // Waits only after reading to the end. The other way round, a tool that fills the
        // terminal's buffer would block on writing while the test waits for it.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
        fs::remove_all(d / "out/patch");
        return seen;
    };

    std::string seen = onTerminal({});
    // The terminal turned the final line end into "\r\n".
    for (size_t at; (at = seen.find("\r\n")) != std::string::npos;) seen.replace(at, 2, "\n");
    // "\rhda1.tgz [###...] 42% 54 MiB, 212.3 MiB/s, 0:01 left", the last
    // "... 100% 128 MiB, 190.1 MiB/s, in 0:01", then a line end.
    std::vector<std::string> records;
    // Splits at the carriage returns that begin each drawing. The piece before the first one is
    // empty and is dropped. With "\r\n" already turned into "\n", the final line end stays part of
    // the last record and does not become one of its own.
    std::istringstream in(seen);
    for (std::string r; std::getline(in, r, '\r');)
        if (!r.empty()) records.push_back(r);
    ASSERT_GE(records.size(), 1u) << seen;
    // Group 1 is the percentage, 2 the rate, 3 the closing text ("... left" or "in ..."), 4 the
    // time left and 5 the line end. Dashes are accepted for a rate or a time not yet known.
    const std::regex drawing("hda1\\.tgz \\[[#.]{30}\\] +([0-9]+)% [0-9]+ MiB, (--|[0-9]+\\.[0-9]) MiB/s, "
                             "((--:--|[0-9]+:[0-9]{2}) left|in [0-9]+:[0-9]{2}) *(\n)?");
    // Starts below zero so that a first drawing at 0% passes.
    int last = -1;
    for (size_t i = 0; i < records.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(records[i], m, drawing)) << "[" << records[i] << "]";
        int percent = std::stoi(m[1]);
        // Equal values are allowed, as the bar may be drawn more than once within the same
        // percent; it must not go back.
        EXPECT_GE(percent, last) << records[i];
        last = percent;
        bool final = i + 1 == records.size();
        // Both directions are checked: the last record is at 100%, and no earlier one is. The next
        // two checks bind the time taken and the line end to the last record in the same way.
        EXPECT_EQ(percent == 100, final) << records[i];
        EXPECT_EQ(m[3].str().rfind("in ", 0) == 0, final) << records[i];
        EXPECT_EQ(m[5].matched, final) << records[i];
    }
    EXPECT_NE(records.back().find("128 MiB"), std::string::npos) << records.back();

    // Standard error is still a terminal here, so it is the option alone that keeps the bar away,
    // and nothing else may be printed either.
    EXPECT_EQ(onTerminal({"--no-progress"}), "");
    // On a file: no bar, not a carriage return.
    auto r = toolrun::Tool(args, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
