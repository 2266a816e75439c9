/*
 * Builds small patch directories in temporary directories, signs them with fresh keys and checks
 * what AuthVerifyPatch answers for them, both untouched and changed after signing. The table tests
 * share one path: write the files, sign, apply the row's change, open the directory and verify,
 * then compare the verdict and part of the reason. The order matters, since a change made before
 * signing becomes part of the manifest and one made after it is a forgery. Accepted patches need
 * files owned by root, and some rows change an owner, so the tests need the rights for that.
 */
#include "auth/patch_verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/appliance.h"
#include "tests/support/signed_patch.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SignOptions;
using testsupport::TempDir;
using testsupport::TestKey;

// Fresh keys for one test. The trust stores hold pointers to k1 and k2 at most; k3 is left out of
// them so that it can sign as an unknown key. Signers and trust lists take the addresses of these
// members, so the object has to outlive the calls that use them.
struct Keys {
    TestKey k1 = testsupport::NewTestKey();
    TestKey k2 = testsupport::NewTestKey();
    TestKey k3 = testsupport::NewTestKey();
};

// Goes through the text form and the parser, so a test gets a store that obeys the parser's rules.
// One of them is that the threshold may not exceed the keys left after revocation: revoking k1
// with threshold 1 works because k2 is still listed.
AUTH_TRUST_STORE Trust(unsigned threshold, std::vector<const TestKey*> keys, std::vector<const TestKey*> revoked = {}) {
    AUTH_TRUST_STORE store;
    std::string why;
    EXPECT_TRUE(AuthParseTrustStore(testsupport::TrustStoreText(threshold, keys, revoked), &store, &why)) << why;
    return store;
}

// The files of a small patch: three, one in a subdirectory, with the
// modes a maker gives them.
void WritePatchFiles(const TempDir& dir) {
    fs::create_directories(dir / "texts/enu");
    testsupport::WriteText(dir / "zImage", std::string(300000, 'k'));
    testsupport::WriteText(dir / "updater", "#!/bin/sh\necho patch\n");
    testsupport::WriteText(dir / "texts/enu/strings", "a=b\n");
    // Sets the modes explicitly, because those of newly created entries depend on the umask, while
    // the expected reasons quote 0755 and 0644 as the signed modes.
    for (const char* name : {"texts", "texts/enu"}) chmod((dir / name).c_str(), 0755);
    chmod((dir / "zImage").c_str(), 0644);
    chmod((dir / "updater").c_str(), 0755);
}

// A small signed patch.
void MakePatch(const TempDir& dir, const SignOptions& options) {
    // The files must be in place before signing, which records what it finds in the directory. A
    // failed ASSERT_EQ leaves this helper but not the test that called it.
    WritePatchFiles(dir);
    ASSERT_EQ(testsupport::SignPatch(dir.path(), options), 0);
}

// Verifies the directory through a descriptor that is closed on return; a captured copy has a
// descriptor of its own and stays readable in the result. The options hold a pointer to the trust
// store, which may be a temporary of the caller, as that lives until the call has ended. The
// defaults set no rollback floor above 0 and capture nothing.
AUTH_VERIFY_RESULT Verify(const TempDir& dir, const AUTH_TRUST_STORE& trust, uint64_t floor = 0,
                          const std::string& capture = "") {
    UniqueFd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    AUTH_VERIFY_OPTIONS options;
    options.trust = &trust;
    options.floor = floor;
    options.model = testsupport::SampleUnique();
    options.capture = capture;
    return AuthVerifyPatch(fd.Get(), options);
}

// Signs with k1, k2 and k1 again: three signatures are reported, but the third is marked as
// repeated and two keys count, which just meets the threshold of 2. Counter 7 against floor 7
// shows that a counter equal to the floor is accepted.
TEST(PatchVerify, AcceptsASignedPatchAndKeepsASealedCopy) {
    Keys keys;
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    MakePatch(dir, {{&keys.k1, &keys.k2, &keys.k1}, 7});
    AUTH_VERIFY_RESULT r = Verify(dir, Trust(2, {&keys.k1, &keys.k2}), 7, "updater");
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.validKeys, 2u);
    ASSERT_EQ(r.signatures.size(), 3u);
    EXPECT_EQ(r.signatures[2].state, AuthSigState::kRepeated);
    EXPECT_EQ(r.manifest.counter, 7u);
    ASSERT_TRUE(r.captured);
    char buf[64] = {};
    // The script has 10 bytes in its first line and 11 in its second, 21 in all. The zeroed buffer
    // is longer than that, so the text ends in a NUL for the string comparison below.
    EXPECT_EQ(pread(r.captured.Get(), buf, sizeof buf, 0), 21);
    EXPECT_STREQ(buf, "#!/bin/sh\necho patch\n");
    // The write has to fail because of the seal and not because of a read-only descriptor, which
    // would give EBADF; hence the check of errno right after it.
    EXPECT_EQ(pwrite(r.captured.Get(), "x", 1, 0), -1);  // sealed
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(fcntl(r.captured.Get(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
}

// Each forgery is refused with a reason that names it.
TEST(PatchVerify, RefusesEachForgery) {
    Keys keys;
    // A row gives the change and a part of the reason expected for it. The defaults, threshold 1
    // and floor 0, accept the patch as signed, so a row that leaves them alone is refused for its
    // change.
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> forge;  // after signing by k1
        const char* reason;
        unsigned threshold = 1;
        uint64_t floor = 0;
    };
    // Copies the name pointer and the text into the returned function, which runs long after this
    // call has ended; captured by reference, they would be gone by then.
    auto write = [](const char* name, std::string text) {
        return [=](const TempDir& d) { testsupport::WriteText(d / name, text); };
    };
    // Rows whose reason depends on a name or a size must match the files of WritePatchFiles. The
    // grown file, for instance, goes from 4 bytes to the 8 that its reason quotes.
    const std::vector<Case> cases = {
        {"a byte changed", [](const TempDir& d) {
             // Keeps the length at 300000 and changes one byte in the middle, so the size still
             // agrees with the manifest and the hash has to find the difference.
             std::string s(300000, 'k');
             s[150000] = 'j';
             testsupport::WriteText(d / "zImage", s);
         }, "file zImage does not match its hash"},
        {"a file grown", write("texts/enu/strings", "a=b\nc=d\n"), "file texts/enu/strings has 8 bytes"},
        {"a file added", write("texts/enu/extra", "x"), "file texts/enu/extra is not listed"},
        {"a file removed", [](const TempDir& d) { fs::remove(d / "zImage"); }, "file zImage is missing"},
        {"a file replaced by a link", [](const TempDir& d) {
             // The link leads to a regular file that is itself listed, so the refusal must come
             // from the link and not from a dangling target.
             fs::remove(d / "zImage");
             fs::create_symlink("updater", d / "zImage");
         }, "file zImage is not a regular file"},
        {"a file replaced by a FIFO", [](const TempDir& d) {
             // Opening a FIFO for reading blocks until a writer comes, unless the open is
             // non-blocking. A verifier that opened it plainly would hang here instead of
             // refusing.
             fs::remove(d / "zImage");
             mkfifo((d / "zImage").c_str(), 0600);
         }, "file zImage is not a regular file"},
        {"a file replaced by a directory", [](const TempDir& d) {
             // The reason still speaks of a file, since that is what the manifest lists under this
             // name.
             fs::remove(d / "zImage");
             fs::create_directory(d / "zImage");
         }, "file zImage is not a regular file"},
        {"a subdirectory replaced by a link", [](const TempDir& d) {
             // The link points to a real directory outside the patch. The reason names texts
             // itself, not an entry below it, so the walk must stop at the link.
             fs::remove_all(d / "texts");
             fs::create_symlink("/etc", d / "texts");
         }, "file texts is not a regular file"},
        {"a file writable by others", [](const TempDir& d) { chmod((d / "zImage").c_str(), 0646); },
         "file zImage is not root's"},
        {"a file of another user", [](const TempDir& d) { (void)chown((d / "zImage").c_str(), 1000, 1000); },
         "file zImage is not root's"},
        {"a subdirectory writable by the group", [](const TempDir& d) { chmod((d / "texts").c_str(), 0775); },
         "directory texts is not root's"},
        {"the manifest removed", [](const TempDir& d) { fs::remove(d / "patch.manifest"); },
         "patch.manifest: No such file"},
        {"the manifest a link", [](const TempDir& d) {
             // The signed bytes stay reachable through the link, so contents and signature would
             // still match; the link alone is the ground for refusal.
             fs::rename(d / "patch.manifest", d / "real");
             fs::create_symlink("real", d / "patch.manifest");
         }, "patch.manifest is a link"},
        {"the manifest with trailing bytes", [](const TempDir& d) {
             // The extra byte also makes the signature cover other bytes than the manifest now
             // has, yet the expected reason is the one about a manifest line.
             testsupport::WriteText(d / "patch.manifest", testsupport::ReadText(d / "patch.manifest") + "x");
         }, "patch.manifest line"},
        {"the signature of another manifest", [&](const TempDir& d) {
             // The signature is well formed and comes from the trusted k1, but over other bytes,
             // so it must not count: 0 trusted keys where 1 is needed.
             testsupport::WriteText(d / "patch.sig", testsupport::SignaturesFor("another\n", {&keys.k1}));
         }, "signatures of 0 trusted keys, 1 needed; key"},
        {"the threshold not met", [](const TempDir&) {}, "signatures of 1 trusted keys, 2 needed", 2},
        {"a counter below the floor", [](const TempDir&) {}, "counter 1 is below the rollback floor 2", 1, 2},
    };
    // Each row gets its own directory, so no change carries over to the next. The last two rows
    // change no file: one signature faces a threshold of 2, and counter 1 faces a floor of 2.
    for (const Case& c : cases) {
        TempDir dir;
        chmod(dir.path().c_str(), 0755);
        MakePatch(dir, {{&keys.k1}, 1});
        c.forge(dir);
        // Trusts k2 as well, though it signs nothing here, because the parser would refuse a
        // threshold of 2 with a single key.
        AUTH_VERIFY_RESULT r = Verify(dir, Trust(c.threshold, {&keys.k1, &keys.k2}), c.floor, "updater");
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.what << ": " << r.reason;
        // No copy may come back from a refused patch, even in the rows that leave updater itself
        // as it was signed.
        EXPECT_FALSE(r.captured) << c.what;
    }
}

// Nothing unsigned acts as an instruction: every directory is listed (in
// version 1 by a listed file below it), modes are as listed (version 2),
// and special bits or file capabilities are never allowed.
TEST(PatchVerify, EntriesAreListedWithTheirModesAndNothingSpecial) {
    Keys keys;
    // The two hooks stand on either side of signing: what before does is recorded in the manifest
    // as far as the version allows, and what forge does is not.
    struct Case {
        const char* what;
        unsigned version;
        std::function<void(const TempDir&)> forge;  // after signing
        const char* reason;                          // empty: admitted
        std::function<void(const TempDir&)> before = {};  // before signing
    };
    auto mkdir = [](const char* name) { return [=](const TempDir& d) { fs::create_directories(d / name); }; };
    // Asserts that chmod worked, because a mode that was not set would make the row test an
    // unchanged patch.
    auto mode = [](const char* name, mode_t m) {
        return [=](const TempDir& d) { ASSERT_EQ(chmod((d / name).c_str(), m), 0) << name; };
    };
    // A file capability needs support from the file system and the right to set it; the error text
    // tells such a failure of the setup from a wrong verdict.
    auto capability = [](const char* name) {
        return [=](const TempDir& d) { ASSERT_EQ(testsupport::GiveFileCapability(d / name), 0) << strerror(errno); };
    };
    // The same change can differ by version: zImage set to 0600 after signing is refused in
    // version 2 and admitted in version 1. An empty packages directory present at signing is
    // admitted in version 2 and refused in version 1. The special-bit rows keep the low bits as
    // signed, such as 0755 to 04755, and expect the reason to name the bit rather than a differing
    // mode.
    const std::vector<Case> cases = {
        {"untouched", 2, [](const TempDir&) {}, ""},
        {"an empty directory added", 2, mkdir("noflashupdate"), "directory noflashupdate is not listed in the manifest"},
        {"an empty directory added below a listed one", 2, mkdir("texts/new"), "directory texts/new is not listed"},
        {"a directory with a file added", 2, [](const TempDir& d) {
             // Both the directory and the file in it are unlisted; the expected reason names the
             // directory.
             fs::create_directories(d / "packages");
             testsupport::WriteText(d / "packages/a.spk", "x");
         }, "directory packages is not listed"},
        {"a listed empty directory", 2, [](const TempDir&) {}, "", mkdir("packages")},
        {"a listed empty directory removed", 2, [](const TempDir& d) { fs::remove(d / "packages"); },
         "directory packages is missing", mkdir("packages")},
        {"a listed directory replaced by a file", 2, [](const TempDir& d) {
             // The name is listed, but as a directory. A file of the same name therefore counts as
             // unlisted, so the kind of an entry is compared along with its name.
             fs::remove(d / "packages");
             testsupport::WriteText(d / "packages", "");
         }, "file packages is not listed", mkdir("packages")},
        {"a file made set-uid", 2, mode("updater", 04755), "file updater is set-uid"},
        {"a file made set-gid", 2, mode("zImage", 02644), "file zImage is set-gid"},
        {"a file made set-uid and set-gid", 2, mode("updater", 06755), "file updater is set-uid, set-gid"},
        {"a directory made sticky", 2, mode("texts", 01755), "directory texts is sticky"},
        {"a directory made set-gid", 2, mode("texts/enu", 02755), "directory texts/enu is set-gid"},
        {"the manifest made set-uid", 2, mode("patch.manifest", 04644), "file patch.manifest is set-uid"},
        {"a file given a capability", 2, capability("updater"), "file updater has file capabilities"},
        {"the signatures given a capability", 2, capability("patch.sig"), "file patch.sig has file capabilities"},
        {"a file's mode changed", 2, mode("zImage", 0600), "file zImage has mode 0600, the manifest says 0644"},
        {"a program no longer executable", 2, mode("updater", 0644), "file updater has mode 0644, the manifest says 0755"},
        {"a directory's mode changed", 2, mode("texts/enu", 0700), "directory texts/enu has mode 0700, the manifest says 0755"},
        {"a signed mode other than the usual", 2, [](const TempDir&) {}, "", mode("zImage", 0600)},
        // Version 1: read as before, with the directory and bit rules.
        {"version 1 untouched", 1, [](const TempDir&) {}, ""},
        {"version 1, a mode changed", 1, mode("zImage", 0600), ""},
        {"version 1, an empty directory added", 1, mkdir("noflashupdate"), "directory noflashupdate is not listed"},
        {"version 1, an empty directory below a listed one", 1, mkdir("texts/enu/new"),
         "directory texts/enu/new is not listed"},
        {"version 1, an empty directory at signing", 1, [](const TempDir&) {}, "directory packages is not listed",
         mkdir("packages")},
        {"version 1, a file made set-uid", 1, mode("updater", 04755), "file updater is set-uid"},
        {"version 1, a directory made sticky", 1, mode("texts", 01755), "directory texts is sticky"},
        {"version 1, a file given a capability", 1, capability("zImage"), "file zImage has file capabilities"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        chmod(dir.path().c_str(), 0755);
        // Does not use MakePatch, because the before hook has to run between writing the files and
        // signing them.
        WritePatchFiles(dir);
        // Most rows leave this hook empty, and calling an empty std::function throws.
        if (c.before) c.before(dir);
        SignOptions options{{&keys.k1}, 1};
        options.manifestVersion = c.version;
        ASSERT_EQ(testsupport::SignPatch(dir.path(), options), 0) << c.what;
        // With position 0, rfind tries just the start of the text, so this is a prefix test. It
        // makes sure that signing wrote the version the row asks for; otherwise the version 1 rows
        // could pass on a version 2 manifest.
        ASSERT_EQ(testsupport::ReadText(dir / "patch.manifest").rfind("naos-patch-manifest " + std::to_string(c.version), 0), 0u);
        c.forge(dir);
        AUTH_VERIFY_RESULT r = Verify(dir, Trust(1, {&keys.k1}), 0, "updater");
        if (std::string(c.reason).empty()) {
            EXPECT_TRUE(r.ok) << c.what << ": " << r.reason;
            EXPECT_TRUE(r.captured) << c.what;
            continue;
        }
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.what << ": " << r.reason;
        EXPECT_FALSE(r.captured) << c.what;
    }
}

// Shows that signatures which do not count are passed over rather than fatal: k3, k1 and k2
// together reach a threshold of 2, while k1 signing twice counts once and does not.
TEST(PatchVerify, CountsOnlyTrustedKeysNotRevoked) {
    Keys keys;
    struct Case {
        const char* what;
        std::vector<const TestKey*> signers;
        unsigned threshold;
        std::vector<const TestKey*> revoked;
        bool ok;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"an unknown key", {&keys.k3}, 1, {}, false, ": unknown key"},
        {"a revoked key", {&keys.k1}, 1, {&keys.k1}, false, ": revoked key"},
        {"one key signing twice", {&keys.k1, &keys.k1}, 2, {}, false, "1 trusted keys, 2 needed"},
        {"two keys and an unknown one", {&keys.k3, &keys.k1, &keys.k2}, 2, {}, true, ""},
        {"the revoked key's signature beside a valid one", {&keys.k1, &keys.k2}, 1, {&keys.k1}, true, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        chmod(dir.path().c_str(), 0755);
        MakePatch(dir, {c.signers, 1});
        // The store lists k1 and k2 in every row, so k3 is unknown, and revoking k1 leaves one
        // usable key for the threshold of 1.
        AUTH_VERIFY_RESULT r = Verify(dir, Trust(c.threshold, {&keys.k1, &keys.k2}, c.revoked));
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.reason;
        // An accepted row has an empty reason, which find locates at position 0, so this check
        // says something for the refused rows only.
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.what << ": " << r.reason;
    }
}

// A patch whose run moved a file and a directory out of it onto a volume: a
// listed file absent from the patch counts only when its staged copy, found
// under the staged name without links, is root's with the listed bytes, and
// a moved directory holds nothing unlisted; entries keep their listed modes
// and no special bits where they were staged.
TEST(PatchVerify, MovedFilesCountOnlyAsTheListedBytesAtTheirStagedNames) {
    Keys keys;
    // The change gets both directories after the move. The staged list is what an accepted result
    // must report, by the names in the manifest and not by those on the volume.
    struct Case {
        const char* what;
        std::function<void(const TempDir& patch, const TempDir& volume)> change;  // after the move
        const char* reason;  // "" accepted
        std::vector<std::string> staged = {};
        std::function<void(const TempDir& patch)> before = {};  // before signing
    };
    // Makes a tree without any file, so that directories alone have to be found again where they
    // were staged.
    auto tool = [](const TempDir& p) { fs::create_directories(p / "tool/bin"); };
    auto moveTool = [](const TempDir& p, const TempDir& v) { fs::rename(p / "tool", v / "StagedTool"); };
    auto file = [](const TempDir& v) { return v / "Staged.tgz"; };
    const std::vector<Case> cases = {
        {"nothing moved", [](const TempDir& p, const TempDir& v) {
             // Undoes the move, so both entries are found in the patch itself and the result must
             // report nothing as staged.
             fs::rename(v / "Staged.tgz", p / "root.tgz");
             fs::rename(v / "StagedPackages", p / "packages");
         }, ""},
        {"both moved", [](const TempDir&, const TempDir&) {}, "", {"packages", "root.tgz"}},
        {"a byte of the staged file changed", [&](const TempDir&, const TempDir& v) {
             // 70000 bytes and the x make 70001, the signed length, so the last byte differs and
             // the size does not.
             testsupport::WriteText(file(v), std::string(70000, 'r') + "x");
         }, "file root.tgz (staged as Staged.tgz) does not match its hash"},
        {"the staged file of another user", [&](const TempDir&, const TempDir& v) {
             (void)chown(file(v).c_str(), 1000, 1000);
         }, "file root.tgz (staged as Staged.tgz) is not root's"},
        {"the staged file writable by others", [&](const TempDir&, const TempDir& v) { chmod(file(v).c_str(), 0666); },
         "file root.tgz (staged as Staged.tgz) is not root's"},
        {"the staged file a link to the real one", [&](const TempDir&, const TempDir& v) {
             // The bytes behind the link are the listed ones; the staged name must still be the
             // file itself.
             fs::rename(file(v), v / "real");
             fs::create_symlink("real", file(v));
         }, "file root.tgz (staged as Staged.tgz) is not a regular file"},
        {"the staged file gone", [&](const TempDir&, const TempDir& v) { fs::remove(file(v)); },
         "file root.tgz is missing"},
        {"a file added to the staged directory", [](const TempDir&, const TempDir& v) {
             testsupport::WriteText(v / "StagedPackages/extra.spk", "x");
         }, "file StagedPackages/extra.spk in the staged directory is not listed"},
        {"the staged directory a link", [](const TempDir&, const TempDir& v) {
             fs::rename(v / "StagedPackages", v / "elsewhere");
             fs::create_symlink("elsewhere", v / "StagedPackages");
         }, "directory StagedPackages is not a directory"},
        {"the staged directory writable by the group", [](const TempDir&, const TempDir& v) {
             chmod((v / "StagedPackages").c_str(), 0775);
         }, "directory StagedPackages is not root's"},
        {"a listed file that the staging does not move", [](const TempDir& p, const TempDir& v) {
             // The file lies on the volume under its own name, but the staged names below have no
             // entry for it, so it is not looked for there.
             fs::rename(p / "zImage", v / "zImage");
         }, "file zImage is missing"},
        {"a moved entry of empty directories only", moveTool, "", {"packages", "root.tgz", "tool"}, tool},
        {"an empty listed directory gone from where it was staged", [&](const TempDir& p, const TempDir& v) {
             // The reason uses the listed name tool/bin rather than StagedTool/bin. An added entry
             // has no listed name, so the row below is reported by its staged path.
             moveTool(p, v);
             fs::remove(v / "StagedTool/bin");
         }, "directory tool/bin is missing", {}, tool},
        {"a directory added to the staged directory", [](const TempDir&, const TempDir& v) {
             fs::create_directory(v / "StagedPackages/new");
         }, "directory StagedPackages/new is not listed in the manifest"},
        {"a staged file made set-uid", [](const TempDir&, const TempDir& v) {
             chmod((v / "StagedPackages/a.spk").c_str(), 04644);
         }, "file packages/a.spk (staged as StagedPackages/a.spk) is set-uid"},
        {"a staged directory's mode changed", [](const TempDir&, const TempDir& v) {
             chmod((v / "StagedPackages/sub").c_str(), 0750);
         }, "directory StagedPackages/sub has mode 0750, the manifest says 0755"},
        {"the staged file's mode changed", [&](const TempDir&, const TempDir& v) { chmod(file(v).c_str(), 0640); },
         "file root.tgz (staged as Staged.tgz) has mode 0640, the manifest says 0644"},
    };
    // The extra files and the before hook come first, then MakePatch adds the small patch and
    // signs everything, and only then are the entries moved.
    for (const Case& c : cases) {
        TempDir dir, volume;
        chmod(dir.path().c_str(), 0755);
        chmod(volume.path().c_str(), 0755);
        fs::create_directories(dir / "packages/sub");
        testsupport::WriteText(dir / "root.tgz", std::string(70001, 'r'));
        testsupport::WriteText(dir / "packages/a.spk", "a");
        testsupport::WriteText(dir / "packages/sub/b.spk", "b");
        for (const char* name : {"packages", "packages/sub"}) chmod((dir / name).c_str(), 0755);
        chmod((dir / "root.tgz").c_str(), 0644);
        if (c.before) c.before(dir);
        MakePatch(dir, {{&keys.k1}, 1});
        // A rename keeps owner and mode, so the staged entries start out as they were signed. It
        // works only within one file system, so both temporary directories must lie on the same
        // one; otherwise it throws.
        fs::rename(dir / "root.tgz", volume / "Staged.tgz");
        fs::rename(dir / "packages", volume / "StagedPackages");
        c.change(dir, volume);

        UniqueFd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd vfd(open(volume.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Kept in a variable because the options store its address; a temporary would be gone
        // before the verification runs.
        AUTH_TRUST_STORE trust = Trust(1, {&keys.k1});
        AUTH_VERIFY_OPTIONS options;
        options.trust = &trust;
        options.model = testsupport::SampleUnique();
        options.stagedDirFd = vfd.Get();
        // Pairs of the name in the patch and the name on the volume. The entry for tool stays in
        // rows whose patch has no such directory, and those rows show that an unused pair is no
        // ground for refusal.
        options.staged = {{"root.tgz", "Staged.tgz"}, {"packages", "StagedPackages"}, {"tool", "StagedTool"}};
        AUTH_VERIFY_RESULT r = AuthVerifyPatch(fd.Get(), options);
        EXPECT_EQ(r.ok, c.reason[0] == '\0') << c.what << ": " << r.reason;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.what << ": " << r.reason;
        if (r.ok) {
            std::vector<std::string> staged = r.staged;
            // The expected lists are in alphabetical order, so sorting keeps the test independent
            // of the order in which the verifier reports them.
            std::sort(staged.begin(), staged.end());
            EXPECT_EQ(staged, c.staged) << c.what;
        }
    }
}

// The third signing option is the model. The signature is good and meets the threshold, so the
// model is all that stands against the patch, and the whole reason is compared, not just a part of
// it.
TEST(PatchVerify, RefusesAnotherModel) {
    Keys keys;
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    MakePatch(dir, {{&keys.k1}, 1, "ardo_arm_x1"});
    AUTH_VERIFY_RESULT r = Verify(dir, Trust(1, {&keys.k1}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "the patch is for model ardo_arm_x1, this system is ardo_x86_64_qn480");
}

}  // namespace
