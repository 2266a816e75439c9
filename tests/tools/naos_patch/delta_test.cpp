// naos-patch delta: from two verified full patches, a patch whose
// hda1.delta rebuilds the new root tar byte for byte from the files the old
// one installed (same, changed, renamed with a version, moved, copied, new
// files, links, long names, a file patched in segments), never refers to
// the paths users change, and shows and checks its base.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "auth/fields.h"
#include "delta/delta_apply.h"
#include "delta/delta_base.h"
#include "delta/delta_format.h"
#include "support/deflate_files.h"
#include "support/sample_patch.h"
#include "support/temp_dir.h"
#include "tests/tools/naos_patch/tool_run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ElfBytes;
using testsupport::GzipBytes;
using testsupport::SampleContent;
using testsupport::TextLines;
using testsupport::ZipBytes;
using testsupport::TempDir;
using toolrun::Put;
using toolrun::Slurp;

// Keeps the rebuilt tar in memory, so a test can compare it whole with the expected one. Put
// cannot report a failure, so when DeltaApply fails in a test the cause lies in the delta, the
// base files or the hash check, not in this sink.
class StringOutput : public DeltaOutput {
public:
    // Appends the chunk to what came before, so the text is right only if chunks arrive in target
    // order.
    bool Put(const uint8_t* p, size_t n, std::string*) override {
        text.append(reinterpret_cast<const char*>(p), n);
        return true;
    }
    std::string text;
};

// Bytes changed in a copy, at the given offsets.
std::string Changed(std::string s, std::initializer_list<size_t> at) {
    // XOR with a nonzero constant changes the byte whatever it was (0x41 becomes 0x1B) and keeps
    // the length. An offset must lie below the size, and one given twice would restore the byte.
    for (size_t i : at) s[i] = static_cast<char>(s[i] ^ 0x5A);
    return s;
}

// Gives each test two root trees, a key pair trusted by both, and the signed full patches Pold and
// Pnew made from them. The trees are chosen so that each way of finding a base file for a new one
// occurs at least once.
class DeltaTest : public ::testing::Test {
protected:
    // The order matters: the trees are filled first, then the key is made and the trust store is
    // built from its public half, then the store is copied into both trees, and only then are the
    // patches created and signed. googletest runs this anew for each test, so a test may alter its
    // trees.
    void SetUp() override {
        Put(d / "in/zImage", SampleContent("zImage", 8000, 1));
        Put(d / "in/rd.gz", SampleContent("rd.gz", 4000, 1));
        Put(d / "in/updater", testsupport::SampleProgram(4000, 1));
        // 34 MiB, which makes it by far the largest file here, meant for patching in segments.
        const std::string big = SampleContent("big", 34u << 20, 1);
        const std::string lib = SampleContent("lib", 200000, 1);
        const std::string tool = SampleContent("tool", 80000, 1);
        const std::string readme = SampleContent("readme", 30000, 1);
        const std::string data = SampleContent("data", 50000, 1);
        // 135 characters, of which one path component has 120: more than the 100 bytes of a tar
        // header's name field, so the entry cannot be named there alone.
        const std::string longName = "usr/share/" + std::string(120, 'n') + "/file";
        // The old root file system ...
        Put(d / "old/usr/lib/libfoo.so.1.2", lib);
        Put(d / "old/usr/bin/tool", tool);
        Put(d / "old/usr/share/doc/pkg-1.0/README", readme);
        Put(d / "old/usr/share/data.bin", data);
        Put(d / "old/usr/lib/big.img", big);
        Put(d / "old/usr/bin/same", SampleContent("same", 10000, 1));
        Put(d / ("old/" + longName), SampleContent("long", 9000, 1));
        // Its content is the same in both trees, so only its path under etc can keep it out of the
        // delta's base files.
        Put(d / "old/etc/motd", SampleContent("motd", 3000, 1));
        Put(d / "old/var/lib/state", SampleContent("state", 3000, 1));
        // Exists in the old tree alone, so no new file should make the delta name it.
        Put(d / "old/usr/share/gone", SampleContent("gone", 3000, 1));
        // ... and the new one.
        Put(d / "new/usr/lib/libfoo.so.1.3", Changed(lib, {100, 150000}));
        Put(d / "new/usr/sbin/tool", Changed(tool, {40000}));
        // The appended line makes the file 14 bytes longer, so here the old and new sizes differ
        // as well as the paths.
        Put(d / "new/usr/share/doc/pkg-1.1/README", readme + "one more line\n");
        Put(d / "new/usr/share/data.bin", data);
        // Two new files now have the content of one old file, which must still be counted once
        // among the base files.
        Put(d / "new/usr/share/copy-of-data", data);
        // One change near the start, one at 20 MiB and one ten bytes before the end, so the
        // changes are spread over distant parts of the file.
        Put(d / "new/usr/lib/big.img", Changed(big, {1000, 20u << 20, (34u << 20) - 10}));
        Put(d / "new/usr/bin/same", SampleContent("same", 10000, 1));
        Put(d / ("new/" + longName), Changed(SampleContent("long", 9000, 1), {4000}));
        Put(d / "new/etc/motd", SampleContent("motd", 3000, 1));
        // Differs from the old file in one byte and would be cheap to patch, yet a delta must not
        // rely on anything under var.
        Put(d / "new/var/lib/state", Changed(SampleContent("state", 3000, 1), {10}));
        Put(d / "new/usr/bin/fresh", SampleContent("fresh", 5000, 1));
        Put(d / "new/usr/lib/empty", "");
        symlink("libfoo.so.1.3", (d / "new/usr/lib/libfoo.so.1").c_str());
        // Compressed files: a changelog, a jmod, a debug file renamed by its
        // build's hash; their plain content changes a little.
        const std::string log = TextLines("change", 60000), cls = TextLines("class", 40000);
        const std::string info = TextLines("dwarf", 200000);
        Put(d / "old/usr/share/doc/pkg/changelog.gz", GzipBytes(log));
        // The line put in front shifts all the text by ten bytes. The plain texts remain nearly
        // equal while the compressed bytes need not resemble each other, which is why the inflated
        // view helps.
        Put(d / "new/usr/share/doc/pkg/changelog.gz", GzipBytes("new entry\n" + log));
        Put(d / "old/usr/lib/jvm/jmods/java.base.jmod", ZipBytes({{"A.class", cls}, {"B.class", log}}, 6, "JM\x01"));
        // Covers three cases in one archive: a member changed in one byte, a member left as it was
        // and a member added.
        Put(d / "new/usr/lib/jvm/jmods/java.base.jmod",
            ZipBytes({{"A.class", Changed(cls, {100})}, {"B.class", log}, {"C.class", cls.substr(0, 500)}}, 6, "JM\x01"));
        Put(d / "old/usr/lib/debug/.build-id/ab/1234.debug", ElfBytes({{".debug_info", info}, {".debug_str", cls}}));
        Put(d / "new/usr/lib/debug/.build-id/cd/5678.debug",
            ElfBytes({{".debug_info", Changed(info, {5000, 90000})}, {".debug_str", cls}}));
        // Has to come after usr/bin/same is written, as a hard link needs its target. It gives one
        // file two names in the new tree.
        link((d / "new/usr/bin/same").c_str(), (d / "new/usr/bin/same-again").c_str());

        ASSERT_EQ(Tool({"keygen", "--unencrypted", d / "maker"}).status, 0);
        ASSERT_EQ(Tool({"trust", d / "trust.conf", "--threshold", "1", "--key", d / "maker.pub"}).status, 0);
        // Both systems trust the key (sign wants the store in the root, with
        // its minimum rollback floor: each release's own counter, too small
        // a file for the delta to refer to).
        Put(d / "old/etc.defaults/updater/trust.conf", Slurp(d / "trust.conf"));
        Put(d / "new/etc.defaults/updater/trust.conf", Slurp(d / "trust.conf"));
        Put(d / "old/etc.defaults/updater/rollback.minimum", "1\n");
        Put(d / "new/etc.defaults/updater/rollback.minimum", "2\n");
        // The counter of each patch equals the rollback.minimum stored in its tree, 1 for the old
        // and 2 for the new. The version and build numbers come back in the tests as the delta's
        // base.
        Make("old", "6.2", "25556", "1");
        Make("new", "7.1", "42218", "2");
    }

    toolrun::Result Tool(const std::vector<std::string>& args) { return toolrun::Tool(args, d.path()); }

    // Creates and signs the patch "P" + tree, so "old" gives Pold. Both patches take their boot
    // files from the same directory and differ in root tree, version, build and counter. It
    // returns void because ASSERT_EQ can be used only in such functions.
    void Make(const std::string& tree, const char* version, const char* build, const char* counter) {
        std::string in = d / "in";
        auto r = Tool({"create", d / ("P" + tree), "--model", "ardo_x86_64_qn480", "--version", version, "--build", build,
                       "--counter", counter, "--kernel", in + "/zImage", "--ramdisk", in + "/rd.gz", "--updater",
                       in + "/updater", "--root-tree", d / tree, "--xz-preset", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Roots of bare files, no system that authenticates: said so.
        r = Tool({"sign", d / ("P" + tree), "--key", d / "maker.key", "--allow-no-trust-store"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // An empty patch argument stands for Pold or Pnew, so a case names just the input it replaces.
    // The result is not signed: a test that goes on to verify it has to sign it first.
    toolrun::Result Delta(const std::string& out, const std::string& oldPatch = "", const std::string& newPatch = "") {
        return Tool({"delta", out, "--old", oldPatch.empty() ? d / "Pold" : oldPatch, "--new",
                     newPatch.empty() ? d / "Pnew" : newPatch, "--trust", d / "trust.conf", "--level", "3"});
    }

    TempDir d;
};

// Checks the delta from outside in: the files of the patch, the header of hda1.delta, the
// manifest, and at last the tar it rebuilds from the old tree.
TEST_F(DeltaTest, RebuildsTheNewTarFromTheOldFiles) {
    auto r = Delta(d / "D");
    ASSERT_EQ(r.status, 0) << r.err;
    // The three compressed files go as their inflated views.
    EXPECT_NE(r.err.find("; 3 of them as their inflated view"), std::string::npos) << r.err;
    const std::string patch = d / "D";
    // Compared as a whole set, so a stray file fails the test too. hda1.tgz must be absent, since
    // hda1.delta takes its place, and there is no signature file before signing.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(patch)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"VERSION", "checksum.ardo", "grub_cksum.ardo", "hda1.delta", "patch.manifest",
                                            "rd.gz", "updater", "zImage"}));
    EXPECT_EQ(Slurp(patch + "/VERSION"), Slurp(d / "Pnew/VERSION"));
    std::string checksums = Slurp(patch + "/checksum.ardo");
    EXPECT_NE(checksums.find(" hda1.delta "), std::string::npos) << checksums;
    EXPECT_EQ(checksums.find("hda1.tgz"), std::string::npos) << checksums;

    // The same descriptor serves to read the header here and to apply the delta further down, so
    // it must stay open until then.
    UniqueFd fd(open((patch + "/hda1.delta").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(fstat(fd.Get(), &st), 0);
    // The 34 MiB file, changed in three places, costs little: it is patched
    // in segments.
    EXPECT_LT(st.st_size, 200000);
    DELTA_HEADER h;
    std::string why;
    ASSERT_TRUE(DeltaReadHeader(fd.Get(), static_cast<uint64_t>(st.st_size), &h, &why)) << why;
    EXPECT_EQ(h.baseMajor, 6u);
    EXPECT_EQ(h.baseMinor, 2u);
    EXPECT_EQ(h.baseBuild, 25556u);
    // "etc.defaults" is not "etc": its trust.conf may be a base file although etc/motd may not. A
    // set would hide a path listed twice, but the count of 11 in the manifest below would show it.
    std::set<std::string> bases;
    for (const DELTA_BASE_FILE& f : h.bases) bases.insert(f.path);
    // Renamed with a version, moved, changed in place, copied, the same, a
    // long name; nothing of etc or var, nothing that is gone.
    EXPECT_EQ(bases, (std::set<std::string>{"usr/lib/libfoo.so.1.2", "usr/bin/tool", "usr/share/doc/pkg-1.0/README",
                                            "usr/share/data.bin", "usr/lib/big.img", "usr/bin/same",
                                            "etc.defaults/updater/trust.conf", "usr/share/doc/pkg/changelog.gz",
                                            "usr/lib/jvm/jmods/java.base.jmod", "usr/lib/debug/.build-id/ab/1234.debug",
                                            "usr/share/" + std::string(120, 'n') + "/file"}));

    // The expected result is the new patch's own root archive, unpacked. It is an xz stream in
    // spite of its suffix.
    const std::string tar = toolrun::Run({"/usr/bin/xz", "-dc", d / "Pnew/hda1.tgz"}).out;
    EXPECT_EQ(h.targetSize, tar.size());
    // The manifest states the base and the target, to be signed with it.
    AuthDigest tarHash = AuthHashBytes(tar);
    // The search text starts at a line end and spans three lines, so it also fixes their order:
    // counter, base, target.
    std::string manifest = Slurp(patch + "/patch.manifest");
    EXPECT_NE(manifest.find("\ncounter 2\ndelta-base 6.2 25556 11\ndelta-target " + std::to_string(tar.size()) + " " +
                            AuthHex(tarHash.data(), tarHash.size()) + "\n"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(h.targetHash, AuthHashBytes(tar));
    UniqueFd root;
    ASSERT_TRUE(DeltaBaseDir::OpenPath(d / "old", &root, &why)) << why;
    // Takes over the descriptor of the old tree, so root must not be used after this.
    DeltaBaseDir source(std::move(root));
    StringOutput out;
    // Passes the bytes on to out and checks them against the target stated in the header. Finish
    // has to follow DeltaApply, because the check is complete only when all bytes have come; the
    // && below skips it when applying failed.
    DeltaHashingOutput hashed(h, &out);
    ASSERT_TRUE(DeltaApply(fd.Get(), h, source, hashed, &why) && hashed.Finish(&why)) << why;
    // A plain comparison, as EXPECT_EQ would print both tars, each above 34 MiB, on a failure.
    EXPECT_TRUE(out.text == tar);
}

// Follows one signed delta through inspect and verify, then alters a file of the old tree, so the
// order of the steps counts.
TEST_F(DeltaTest, ShowsAndChecksItsBase) {
    ASSERT_EQ(Delta(d / "D").status, 0);
    ASSERT_EQ(Tool({"sign", d / "D", "--key", d / "maker.key"}).status, 0);
    auto r = Tool({"inspect", d / "D"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("base      version 6.2 build 25556, 11 referenced files\n"), std::string::npos) << r.out;
    const std::string tar = toolrun::Run({"/usr/bin/xz", "-dc", d / "Pnew/hda1.tgz"}).out;
    AuthDigest hash = AuthHashBytes(tar);
    EXPECT_NE(r.out.find("target    " + std::to_string(tar.size()) + " bytes, blake2b-256 " +
                         AuthHex(hash.data(), hash.size()) + "\n"),
              std::string::npos)
        << r.out;

    r = Tool({"verify", d / "D", "--trust", d / "trust.conf", "--base-root", d / "old"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("11 referenced files"), std::string::npos) << r.out;
    // Replaces 50000 bytes by 17, the number the refusal below must state. Pold and the delta were
    // made before and are not touched.
    Put(d / "old/usr/share/data.bin", "changed by a user");
    r = Tool({"verify", d / "D", "--trust", d / "trust.conf", "--base-root", d / "old"});
    EXPECT_EQ(r.status, 40);
    EXPECT_NE(r.err.find("usr/share/data.bin has 17 bytes"), std::string::npos) << r.err;
    // A full patch has no base to check.
    r = Tool({"verify", d / "Pnew", "--trust", d / "trust.conf", "--base-root", d / "old"});
    // The old tree still holds the altered data.bin, so success here shows that --base-root has no
    // effect on a full patch.
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(DeltaTest, RefusesInputsItCannotVouchFor) {
    // D serves two cases below: as a new patch that is itself a delta, and as an output that
    // exists.
    ASSERT_EQ(Delta(d / "D").status, 0);
    ASSERT_EQ(Tool({"sign", d / "D", "--key", d / "maker.key"}).status, 0);
    // Tampers with a copy, since Pold is still needed intact by the other cases.
    fs::copy(d / "Pold", d / "Ptampered", fs::copy_options::recursive);
    Put(d / "Ptampered/zImage", "other");
    struct Case {
        const char* name;
        toolrun::Result r;
        int status;
        const char* reason;
    };
    // The commands run while this list is built, in the order written. X1 and X2 do not exist
    // beforehand, and their common letter lets the scan at the end find leftovers whose names
    // contain ".X".
    const std::vector<Case> cases = {
        {"old patch tampered", Delta(d / "X1", d / "Ptampered"), 40, "the old patch"},
        {"new patch is a delta", Delta(d / "X2", "", d / "D"), 3, "is a delta patch"},
        {"output exists", Delta(d / "D"), 5, "exists already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.r.status, c.status) << c.r.err;
        EXPECT_NE(c.r.err.find(c.reason), std::string::npos) << c.r.err;
    }
    // Nothing is left beside the outputs that failed.
    for (const auto& e : fs::directory_iterator(d.path()))
        EXPECT_EQ(e.path().filename().string().find(".X"), std::string::npos) << e.path();
}

}  // namespace
