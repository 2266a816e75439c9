// The signing verbs of naos-patch on a created patch: sign, manifest,
// attach, trust, verify and inspect, and their refusals.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/fields.h"
#include "support/sample_patch.h"
#include "support/signed_patch.h"
#include "support/temp_dir.h"
#include "tests/tools/naos_patch/tool_run.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/files.h"
#include "tools/naos_patch/key_file.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SampleContent;
using testsupport::TempDir;
using toolrun::Put;

// A small created patch "patch" and three keys: "k1" (encrypted under
// "good pass"), "k2" and "k3" (unencrypted), in a temporary directory.
class SignTest : public ::testing::Test {
protected:
    // Each test starts from this state: three key pairs, an input tree and a created patch that
    // nobody has signed. The keys come first because the trust store in the tree is written from
    // k2.pub, and the tree must be complete before Create packs it.
    void SetUp() override {
        // k1 is the one key that needs "good pass" on descriptor 3 whenever it signs. Signing with
        // k2 or k3 passes no descriptor.
        ASSERT_EQ(Tool({"keygen", "--kdf", "interactive", "--passphrase-fd", "3", "k1"}, "good pass").status, 0);
        ASSERT_EQ(Tool({"keygen", "--unencrypted", "k2"}).status, 0);
        ASSERT_EQ(Tool({"keygen", "--unencrypted", "k3"}).status, 0);
        Put(d / "in/zImage", SampleContent("zImage", 20001, 4));
        Put(d / "in/rd.gz", SampleContent("rd.gz", 30001, 4));
        Put(d / "in/updater", testsupport::SampleProgram(4000, 4));
        Put(d / "in/tree/etc/motd", "welcome\n");
        // The system the patch installs trusts the keys too, with its
        // minimum rollback floor.
        fs::create_directories(d / "in/tree/etc.defaults/updater");
        // This store is the one packed into the root archive, which sign and attach examine. It is
        // separate from the trust.conf files that the tests write beside the patch and hand to
        // verify and inspect.
        ASSERT_EQ(Tool({"trust", "in/tree/etc.defaults/updater/trust.conf", "--threshold", "1", "--key", "k2.pub"}).status, 0);
        // The floor equals the counter 5 that Create gives the patch, which is the highest value
        // sign accepts: with 6 it refuses, as a case further down shows.
        Put(d / "in/tree/etc.defaults/updater/rollback.minimum", "5\n");
        auto r = Create("in/tree");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // A patch "patch" of the root tree (options added).
    toolrun::Result Create(const std::string& tree, const std::vector<std::string>& more = {}) {
        // The tests assert these values literally (model qn480, version 7.1, build 42218, counter
        // 5), so a change here has to be followed in the expected messages and in the floors of 5
        // and 6.
        std::vector<std::string> args = {"create", "patch", "--model", "qn480", "--version", "7.1", "--build", "42218",
                                         "--counter", "5", "--kernel", "in/zImage", "--ramdisk", "in/rd.gz", "--updater",
                                         "in/updater", "--root-tree", tree, "--xz-preset", "0"};
        // Extra options go after the fixed ones. The root archive test uses this to add
        // --keep-owners.
        args.insert(args.end(), more.begin(), more.end());
        return Tool(args);
    }

    // Runs the tool with the temporary directory as its working directory, so arguments such as
    // "patch" or "k1.key" are relative to it and show up in that short form in the expected
    // messages. fd3 is the text offered on descriptor 3, with nullopt for a run that needs none.
    toolrun::Result Tool(const std::vector<std::string>& args, const std::optional<std::string>& fd3 = std::nullopt) {
        return toolrun::Tool(args, d.path(), fd3);
    }
    // Takes the id from the public key file with the tool's own reader, so the expected output can
    // be built although the keys differ on each run.
    std::string Id(const char* name) { return naospatch::ReadPublicKeyFile(d / (std::string(name) + ".pub")).keyId; }
    // Gives "(none)" for a missing patch.sig, so one string comparison covers both a changed file
    // and a file that should not have appeared.
    std::string Sig() { return fs::exists(d / "patch/patch.sig") ? toolrun::Slurp(d / "patch/patch.sig") : "(none)"; }

    // Googletest builds a new fixture object for each test, so keys, patch and trust stores are
    // not shared between tests.
    TempDir d;
};

// Raises the number of different signers from none to two against a threshold of 2, verifying
// after each step, then varies what verify is asked about the same signed patch.
TEST_F(SignTest, SignersOneAfterAnotherMeetTheThreshold) {
    ASSERT_EQ(Tool({"trust", "trust.conf", "--threshold", "2", "--key", "k1.pub", "--key", "k2.pub"}).status, 0);
    // The key lines must follow the order of the --key options. The key itself is whatever follows
    // the last space of the .pub file, and that piece runs to the end of the file, so it brings
    // its own line end and none is added here.
    EXPECT_EQ(toolrun::Slurp(d / "trust.conf"), "naos-patch-trust 1\nthreshold 2\nkey " + Id("k1") + " " +
                                                     toolrun::Slurp(d / "k1.pub").substr(toolrun::Slurp(d / "k1.pub").rfind(' ') + 1) +
                                                     "key " + Id("k2") + " " +
                                                     toolrun::Slurp(d / "k2.pub").substr(toolrun::Slurp(d / "k2.pub").rfind(' ') + 1));

    // Nothing has been signed yet, so the refusal has to name the absent patch.sig.
    auto r = Tool({"verify", "patch", "--trust", "trust.conf"});
    EXPECT_EQ(r.status, naospatch::kExitRefused);
    EXPECT_NE(r.err.find("patch.sig"), std::string::npos) << r.err;

    ASSERT_EQ(Tool({"sign", "patch", "--key", "k1.key", "--passphrase-fd", "3"}, "good pass").status, 0);
    r = Tool({"verify", "patch", "--trust", "trust.conf"});
    EXPECT_EQ(r.status, naospatch::kExitRefused);
    EXPECT_NE(r.err.find("signatures of 1 trusted keys, 2 needed"), std::string::npos) << r.err;

    // Signing again with the same key does not count twice.
    ASSERT_EQ(Tool({"sign", "patch", "--key", "k1.key", "--passphrase-fd", "3"}, "good pass").status, 0);
    // Still refused: the two signatures by k1 count as one key, and the threshold is 2.
    EXPECT_EQ(Tool({"verify", "patch", "--trust", "trust.conf"}).status, naospatch::kExitRefused);

    ASSERT_EQ(Tool({"sign", "patch", "--key", "k2.key"}).status, 0);
    // k1 and k2 make two different keys, so the threshold is met. The floor given equals the
    // patch's counter, which shows that a counter of 5 passes a floor of 5.
    r = Tool({"verify", "patch", "--trust", "trust.conf", "--model", "qn480", "--floor", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One line per key: signing again replaced k1's line.
    std::string sigs = Sig();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(sigs.rfind("naos-patch-signatures 1\n", 0), 0u) << sigs;
    // The header, k1's line and k2's line make 3 line ends. Had the second signature by k1 been
    // appended, there would be 4.
    EXPECT_EQ(std::count(sigs.begin(), sigs.end(), '\n'), 3) << sigs;

    // What the appliance would say about another model or a higher floor.
    r = Tool({"verify", "patch", "--trust", "trust.conf", "--model", "qn481"});
    EXPECT_EQ(r.status, naospatch::kExitRefused);
    EXPECT_NE(r.err.find("the patch is for model qn480, this system is qn481"), std::string::npos) << r.err;
    Put(d / "floor", "6\n");
    // The same patch passed with floor 5 above. Only the floor differs now, and 5 is less than 6.
    r = Tool({"verify", "patch", "--trust", "trust.conf", "--floor-file", "floor"});
    EXPECT_EQ(r.status, naospatch::kExitRefused);
    EXPECT_NE(r.err.find("counter 5 is below the rollback floor 6"), std::string::npos) << r.err;

    // inspect shows the manifest, each signer with its state, the decision.
    ASSERT_EQ(Tool({"trust", "one.conf", "--threshold", "1", "--key", "k2.pub", "--revoke", "k1.pub"}).status, 0);
    // one.conf revokes k1 and needs one key. k1's signature is shown as revoked and not counted,
    // k2's alone meets the threshold, so a revoked signer beside a valid one does not block
    // admission.
    r = Tool({"inspect", "patch", "--trust", "one.conf"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& shown : {std::string("model     qn480"), std::string("counter   5"), std::string("  zImage\n"),
                                     Id("k1") + "  revoked key", Id("k2") + "  valid",
                                     std::string("appliance admitted (signatures of 1 trusted keys, 1 needed)")})
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    // Without a trust store there is nothing to judge a signer by, so k2's signature must not be
    // reported as valid.
    r = Tool({"inspect", "patch"});
    EXPECT_NE(r.out.find(Id("k2") + "  not checked"), std::string::npos) << r.out;
}

// Tries two signatures that must be turned down before the one that fits, since the checks for
// "(none)" only mean something while the patch has no signature at all.
TEST_F(SignTest, AttachAddsOnlyASignatureThatVerifies) {
    auto manifest = Tool({"manifest", "patch"});
    ASSERT_EQ(manifest.status, 0);
    // The output has to equal the file byte for byte, because a signer elsewhere signs this output
    // while attach and verify check against the patch. One differing byte would make the signature
    // fail.
    EXPECT_EQ(manifest.out, toolrun::Slurp(d / "patch/patch.manifest"));

    // Signed elsewhere (a hardware key, say): here libsodium with k3's key.
    naospatch::SigningKey k3;
    // k3 is stored unencrypted, so it can be read with -1, which is no valid descriptor, in place
    // of a passphrase descriptor.
    naospatch::ReadSecretKeyFile(d / "k3.key", -1, &k3);
    // Returns the raw detached signature. The length is passed explicitly because the bytes may
    // include zeros, and libsodium needs no length output since the size is fixed at
    // crypto_sign_BYTES.
    auto sign = [&](const std::string& bytes) {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), k3.sk);
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    };
    std::string other = manifest.out;
    // Both texts are 9 characters long, so only the counter differs. If "counter 5" were not
    // found, replace would throw, so the test cannot go on with an unchanged manifest by accident.
    other.replace(other.find("counter 5"), 9, "counter 9");
    // This signature is written as hex with a line end, while good.sig below holds raw bytes, so
    // attach meets both forms. The string returned by sign lives until the end of the full
    // expression, long enough for AuthHex to read from its pointer.
    Put(d / "other.sig", AuthHex(reinterpret_cast<const unsigned char*>(sign(other).data()), crypto_sign_BYTES) + "\n");
    auto r = Tool({"attach", "patch", "--public", "k3.pub", "--signature", "other.sig"});
    // k3 really made this signature, but over the text with counter 9, so it does not fit the
    // manifest in the patch.
    EXPECT_EQ(r.status, naospatch::kExitKey);
    EXPECT_NE(r.err.find("does not verify with key " + Id("k3")), std::string::npos) << r.err;
    EXPECT_EQ(Sig(), "(none)");
    // The right signature with another key's public file is no better.
    Put(d / "good.sig", sign(manifest.out));
    EXPECT_EQ(Tool({"attach", "patch", "--public", "k2.pub", "--signature", "good.sig"}).status, naospatch::kExitKey);
    EXPECT_EQ(Sig(), "(none)");

    // The same good.sig that failed with k2.pub is accepted once the public key belongs to the
    // signer.
    r = Tool({"attach", "patch", "--public", "k3.pub", "--signature", "good.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Tool({"trust", "trust.conf", "--threshold", "1", "--key", "k3.pub"}).status, 0);
    // The store trusts k3 alone with threshold 1, so admission rests entirely on the attached
    // signature.
    EXPECT_EQ(Tool({"verify", "patch", "--trust", "trust.conf"}).status, 0);
}

// Table of refusals. Each case gets a new patch signed by k2, applies its setup, runs one command
// and must end with the expected status and message and an untouched patch.sig.
TEST_F(SignTest, RefusalsSayWhyAndChangeNothing) {
    struct Case {
        // The name appears only in failure messages, to tell which row of the table failed.
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> fd3;
        int status;
        // Matched anywhere in the error output, so a fragment is enough.
        std::string message;
        // Empty by default so that rows without preparation can leave it out. The loop tests for
        // that before calling, since calling an empty std::function throws.
        std::function<void()> setup = {};
    };
    // An empty {} in third place means no descriptor 3. The setup lambdas only run inside the
    // loop, after the patch has been created and signed, which is what makes their edits changes
    // after create. The wrong passphrase is "good pas", one character short of the right one.
    const Case cases[] = {
        {"wrong passphrase", {"sign", "patch", "--key", "k1.key", "--passphrase-fd", "3"}, "good pas", naospatch::kExitKey,
         "wrong passphrase"},
        {"missing key file", {"sign", "patch", "--key", "k9.key"}, {}, naospatch::kExitInput, "cannot open k9.key"},
        {"public key given as the secret", {"sign", "patch", "--key", "k2.pub"}, {}, naospatch::kExitInput, "not a secret key file"},
        {"no patch", {"sign", "nothing", "--key", "k2.key"}, {}, naospatch::kExitInput, "nothing/patch.manifest"},
        {"file changed after create", {"sign", "patch", "--key", "k3.key"}, {}, naospatch::kExitInput,
         "file rd.gz differs from the manifest", [&] { Put(d / "patch/rd.gz", "changed"); }},
        {"file added after create", {"sign", "patch", "--key", "k3.key"}, {}, naospatch::kExitInput,
         "file extra is not listed", [&] { Put(d / "patch/extra", "x"); }},
        {"directory added after create", {"sign", "patch", "--key", "k3.key"}, {}, naospatch::kExitInput,
         "directory noflashupdate is not listed", [&] { fs::create_directory(d / "patch/noflashupdate"); }},
        {"mode changed after create", {"sign", "patch", "--key", "k3.key"}, {}, naospatch::kExitInput,
         "file rd.gz has mode 0600, the manifest says 0644", [&] { chmod((d / "patch/rd.gz").c_str(), 0600); }},
        {"program made set-uid after create", {"sign", "patch", "--key", "k3.key"}, {}, naospatch::kExitInput,
         "patch/updater is set-uid, set-gid or sticky (mode 4755)", [&] { chmod((d / "patch/updater").c_str(), 04755); }},
        {"program given a capability after create", {"sign", "patch", "--key", "k3.key"}, {}, naospatch::kExitInput,
         "patch/updater has file capabilities", [&] { ASSERT_EQ(testsupport::GiveFileCapability(d / "patch/updater"), 0); }},
        {"missing trust store", {"verify", "patch", "--trust", "none.conf"}, {}, naospatch::kExitInput, "cannot open none.conf"},
        {"unknown key only", {"verify", "patch", "--trust", "k3.conf"}, {}, naospatch::kExitRefused, "unknown key",
         [&] { toolrun::Tool({"trust", "k3.conf", "--threshold", "1", "--key", "k3.pub"}, d.path()); }},
        {"trust store that does not parse", {"verify", "patch", "--trust", "bad.conf"}, {}, naospatch::kExitRefused,
         "trust store bad.conf", [&] { Put(d / "bad.conf", "naos-patch-trust 1\r\n"); }},
        {"trust store exists", {"trust", "k2.pub", "--threshold", "1", "--key", "k2.pub"}, {}, naospatch::kExitExists, "exists already"},
        {"threshold above the keys", {"trust", "t.conf", "--threshold", "2", "--key", "k2.pub"}, {}, naospatch::kExitUsage,
         "would be refused"},
        {"unknown verb", {"resign", "patch"}, {}, naospatch::kExitUsage, "unknown verb"},
        {"inspect's decision options without a trust store", {"inspect", "patch", "--model", "qn480"}, {},
         naospatch::kExitUsage, "--model needs --trust"},
        {"inspect with a malformed floor", {"inspect", "patch", "--trust", "none.conf", "--floor", "x"}, {},
         naospatch::kExitUsage, "--floor: \"x\" is not a number"},
        {"a trust store that cannot be read", {"inspect", "patch", "--trust", "."}, {}, naospatch::kExitInput,
         ". is not a regular file"},
    };
    for (const Case& c : cases) {
        // Only the patch is renewed. Files that a setup writes beside it, such as k3.conf and
        // bad.conf, stay for the later cases, so a new case that needs a missing file must pick a
        // name no other case creates.
        fs::remove_all(d / "patch");
        ASSERT_EQ(Create("in/tree").status, 0);
        // Signing with k2 first gives the refused command something to damage. Many rows then sign
        // with k3, which would add a line to patch.sig if it were not refused.
        ASSERT_EQ(Tool({"sign", "patch", "--key", "k2.key"}).status, 0);
        // Taken before the setup and the command, as the state that must survive both.
        std::string sig = Sig();
        if (c.setup) c.setup();
        auto r = Tool(c.args, c.fd3);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(Sig(), sig) << c.name;
        // t.conf is the output of the row whose threshold 2 exceeds its single key. A refused
        // trust command must not leave the file behind.
        EXPECT_FALSE(fs::exists(d / "t.conf")) << c.name;
    }
}

// The JSON objects of verify and inspect: every member of the documented
// schema, of its type, with the values the text form shows.
TEST_F(SignTest, JsonReportsHoldTheirSchema) {
    // Gives back the reference held by the pointer. unique_ptr does not call it for null, so a
    // failed parse needs no special case.
    struct JsonPut {
        void operator()(json_object* p) const { json_object_put(p); }
    };
    using Json = std::unique_ptr<json_object, JsonPut>;
    // Accepts only an output that is one JSON object and a line end. The checks are EXPECT because
    // an ASSERT cannot be used in a function that returns a value.
    auto parse = [](const toolrun::Result& r) {
        json_tokener* tok = json_tokener_new();
        Json root(json_tokener_parse_ex(tok, r.out.c_str(), static_cast<int>(r.out.size())));
        EXPECT_EQ(json_tokener_get_error(tok), json_tokener_success) << r.out;
        // The parser also consumes white space after the object, so the end offset covers the
        // final line end and equals the whole size. Further text after the object would leave it
        // short.
        EXPECT_EQ(static_cast<size_t>(json_tokener_get_parse_end(tok)), r.out.size()) << "nothing after the object";
        EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n") << "one object and a line end";
        json_tokener_free(tok);
        EXPECT_TRUE(root && json_object_is_type(root.get(), json_type_object)) << r.out;
        return root;
    };
    // The member's type; json_type_null for a member present as null, none
    // for a member that is absent.
    auto type = [](json_object* o, const char* name) -> std::optional<json_type> {
        json_object* v = nullptr;
        // The _ex lookup reports whether the member exists, which a plain lookup cannot do, as
        // that yields a null pointer for both an absent member and a JSON null.
        if (!json_object_object_get_ex(o, name, &v)) return std::nullopt;
        return json_object_get_type(v);
    };
    // The pointer is borrowed from the root object. Assigning a new report to root frees the old
    // tree, so pointers such as decision must be fetched again after each parse.
    auto get = [](json_object* o, const char* name) { return json_object_object_get(o, name); };
    // Only for members that hold a value: json-c returns a null pointer for a null or absent
    // member, and std::string must not be built from that.
    auto str = [&](json_object* o, const char* name) { return std::string(json_object_get_string(get(o, name))); };

    // The threshold is 2 while only k2 signs for now. That gives the refused report first, and the
    // admitted one after k3 signs further down.
    ASSERT_EQ(Tool({"trust", "trust.conf", "--threshold", "2", "--key", "k2.pub", "--key", "k3.pub"}).status, 0);
    ASSERT_EQ(Tool({"sign", "patch", "--key", "k2.key"}).status, 0);

    // inspect without a trust store.
    auto r = Tool({"inspect", "patch", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json root = parse(r);
    EXPECT_EQ(json_object_get_int(get(root.get(), "schema")), 1);
    EXPECT_EQ(str(root.get(), "patch"), "patch");
    EXPECT_EQ(str(root.get(), "model"), "qn480");
    EXPECT_EQ(str(root.get(), "version"), "7.1");
    EXPECT_EQ(str(root.get(), "build"), "42218");
    // The type is checked apart from the value because json-c would also convert the string "5" to
    // the number 5.
    EXPECT_EQ(type(root.get(), "counter"), json_type_int);
    EXPECT_EQ(json_object_get_int64(get(root.get(), "counter")), 5);
    EXPECT_EQ(json_object_get_int(get(root.get(), "manifest_version")), 2);
    EXPECT_EQ(type(root.get(), "dirs"), json_type_array);
    json_object* files = get(root.get(), "files");
    // An ASSERT, as the loop below indexes into this array.
    ASSERT_EQ(type(root.get(), "files"), json_type_array);
    ASSERT_GE(json_object_array_length(files), 6u);
    std::string text = Tool({"inspect", "patch"}).out;
    EXPECT_NE(text.find("manifest  version 2\n"), std::string::npos) << text;
    for (size_t i = 0; i < json_object_array_length(files); i++) {
        json_object* f = json_object_array_get_idx(files, i);
        EXPECT_EQ(type(f, "size"), json_type_int);
        EXPECT_EQ(str(f, "hash").size(), 64u);
        // Modes are octal text, and the updater is the only file listed as executable.
        EXPECT_EQ(str(f, "mode"), str(f, "path") == "updater" ? "0755" : "0644") << str(f, "path");
        // The same line in the text form.
        EXPECT_NE(text.find(str(f, "mode") + "  " + str(f, "hash") + "  " + str(f, "path") + "\n"), std::string::npos)
            << str(f, "path");
    }
    ASSERT_EQ(type(root.get(), "signatures"), json_type_array);
    // k2 is the only signer at this point, so its entry is the first.
    json_object* signer = json_object_array_get_idx(get(root.get(), "signatures"), 0);
    EXPECT_EQ(str(signer, "key_id"), Id("k2"));
    EXPECT_EQ(str(signer, "state"), "not-checked");
    EXPECT_EQ(str(root.get(), "signatures_note"), "not checked: no trust store given");
    // The member has to be present and null. An absent one would give nullopt and fail this
    // comparison.
    EXPECT_EQ(type(root.get(), "decision"), json_type_null);

    // verify refused, then admitted.
    r = Tool({"verify", "patch", "--trust", "trust.conf", "--json"});
    // The refusal is told by the exit status, yet the output must still be a complete JSON object,
    // which the next step parses.
    EXPECT_EQ(r.status, naospatch::kExitRefused);
    root = parse(r);
    EXPECT_EQ(type(root.get(), "model"), std::nullopt) << "verify holds no manifest";
    json_object* decision = get(root.get(), "decision");
    EXPECT_FALSE(json_object_get_boolean(get(decision, "admitted")));
    EXPECT_NE(str(decision, "reason").find("signatures of 1 trusted keys, 2 needed"), std::string::npos);
    EXPECT_EQ(json_object_get_int(get(decision, "valid_keys")), 1);
    EXPECT_EQ(json_object_get_int(get(decision, "threshold")), 2);
    EXPECT_EQ(str(json_object_array_get_idx(get(root.get(), "signatures"), 0), "state"), "valid");

    ASSERT_EQ(Tool({"sign", "patch", "--key", "k3.key"}).status, 0);
    // With k2 and k3 the count is 2 of 2, and both verbs have to report the same decision, with a
    // null reason since nothing was refused.
    for (const char* verb : {"verify", "inspect"}) {
        r = Tool({verb, "patch", "--trust", "trust.conf", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        root = parse(r);
        decision = get(root.get(), "decision");
        EXPECT_TRUE(json_object_get_boolean(get(decision, "admitted"))) << verb;
        EXPECT_EQ(type(decision, "reason"), json_type_null) << verb;
        EXPECT_EQ(json_object_get_int(get(decision, "valid_keys")), 2) << verb;
        EXPECT_EQ(json_object_array_length(get(root.get(), "signatures")), 2u) << verb;
    }

    // A trust store that cannot be used: no threshold, and inspect says why
    // the signatures were not checked.
    Put(d / "bad.conf", "naos-patch-trust 1\nthreshold 2\n");
    // The store asks for 2 keys and lists none, so it can be read but not used. inspect still
    // succeeds and puts the problem in its report, unlike the earlier case of a store that cannot
    // be read, which ends with kExitInput.
    r = Tool({"inspect", "patch", "--trust", "bad.conf", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    root = parse(r);
    decision = get(root.get(), "decision");
    EXPECT_EQ(type(decision, "threshold"), json_type_null);
    EXPECT_NE(str(decision, "reason").find("trust store bad.conf"), std::string::npos);
    EXPECT_EQ(str(root.get(), "signatures_note"), "not checked: the trust store cannot be used");
    EXPECT_NE(Tool({"inspect", "patch", "--trust", "bad.conf"}).out.find("not checked: the trust store cannot be used"),
              std::string::npos);
}

// A signed patch must install a system that goes on authenticating: sign
// and attach refuse a root archive without a trust store unless told, and
// one whose store, or the minimum rollback floor beside it, the installed
// updater would not use (it would then refuse every later patch) in any
// case, as they refuse a minimum above the patch's counter (5).
TEST_F(SignTest, SignRefusesARootThatWouldStopAuthenticating) {
    // Both paths are relative to the root tree, the form in which the messages name them.
    const std::string store = "etc.defaults/updater/trust.conf", minimum = "etc.defaults/updater/rollback.minimum";
    const std::string noMinimum = "patch/hda1.tgz: " + minimum + " (the minimum rollback floor beside the trust store, the"
                                  " decimal counter and LF) would not be used by the installed system, which then refuses"
                                  " every patch: ";
    // Rebuilds in/other from the good tree before each change, so a case differs from a signable
    // tree in one respect only and in/tree itself stays intact. Links are copied as links and not
    // followed.
    auto tree = [&](const std::function<void(const std::string&)>& change) {
        fs::remove_all(d / "in/other");
        fs::copy(d / "in/tree", d / "in/other", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        change(d / "in/other");
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;   // of a copy of the tree
        // Needed by the row that changes the store's owner, which has create run with
        // --keep-owners.
        std::vector<std::string> createOptions;
        std::string message;
        // True only for the missing store. A store or floor that is present but unusable is
        // refused with the option too.
        bool allowedWhenSaid;                               // passes with --allow-no-trust-store
    };
    const Case cases[] = {
        {"no trust store", [&](const std::string& t) { fs::remove_all(t + "/etc.defaults"); }, {},
         "patch/hda1.tgz: " + store + " is missing: the installed system would authenticate no later patch", true},
        {"a store that does not parse", [&](const std::string& t) { Put(t + "/" + store, "naos-patch-trust 2\n"); }, {},
         "would not be used by the installed system, which then refuses every patch: line 1", false},
        {"a store others may write", [&](const std::string& t) { chmod((t + "/" + store).c_str(), 0666); }, {},
         "it is not root's or may be written by group or others", false},
        {"a store of another owner", [&](const std::string& t) { ASSERT_EQ(chown((t + "/" + store).c_str(), 1000, 1000), 0); },
         {"--keep-owners"}, "it is not root's", false},
        {"a directory others may write", [&](const std::string& t) { chmod((t + "/etc.defaults/updater").c_str(), 0777); }, {},
         "\"etc.defaults/updater\" is not root's or may be written by group or others", false},
        {"a store that is a link", [&](const std::string& t) {
             // The good store stays reachable through the link, so its content cannot be the cause
             // and the refusal rests on the file type alone.
             fs::rename(t + "/" + store, t + "/etc.defaults/updater/real.conf");
             fs::create_symlink("real.conf", t + "/" + store);
         }, {}, "it is not a regular file", false},
        {"no minimum floor", [&](const std::string& t) { fs::remove(t + "/" + minimum); }, {}, noMinimum + "it is missing", false},
        {"a minimum floor that is no counter", [&](const std::string& t) { Put(t + "/" + minimum, "05\n"); }, {},
         noMinimum + "it is not a counter and LF", false},
        {"a minimum floor without its LF", [&](const std::string& t) { Put(t + "/" + minimum, "5"); }, {},
         noMinimum + "it is not a counter and LF", false},
        {"a minimum floor others may write", [&](const std::string& t) { chmod((t + "/" + minimum).c_str(), 0666); }, {},
         noMinimum + "it is not root's or may be written by group or others", false},
        {"a minimum floor that is a link", [&](const std::string& t) {
             // The link points at the trust store in the same directory, an existing file, so it
             // is refused for being a link and not for leading nowhere.
             fs::remove(t + "/" + minimum);
             fs::create_symlink("trust.conf", t + "/" + minimum);
         }, {}, noMinimum + "it is not a regular file", false},
        {"a minimum floor above the counter", [&](const std::string& t) { Put(t + "/" + minimum, "6\n"); }, {},
         "patch/hda1.tgz: " + minimum + " holds 6, above the patch's counter 5: the installed system would refuse this very patch",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(d / "patch");
        // The change has to be made before Create, because sign looks at the packed archive
        // patch/hda1.tgz and not at the tree.
        tree(c.change);
        auto r = Create("in/other", c.createOptions);
        // create accepts all of these trees. The refusal belongs to signing.
        ASSERT_EQ(r.status, 0) << r.err;
        r = Tool({"sign", "patch", "--key", "k2.key"});
        EXPECT_EQ(r.status, naospatch::kExitInput) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(Sig(), "(none)");
        // The refused run left the patch unsigned, so the same patch can be tried again with the
        // option.
        r = Tool({"sign", "patch", "--key", "k2.key", "--allow-no-trust-store"});
        EXPECT_EQ(r.status, c.allowedWhenSaid ? 0 : naospatch::kExitInput) << r.err;
        // A signature must exist exactly when the option was enough, so a refused run may not
        // leave one behind.
        EXPECT_EQ(Sig() != "(none)", c.allowedWhenSaid);
    }

    // attach holds to the same rule.
    fs::remove_all(d / "patch");
    tree([](const std::string& t) { fs::remove_all(t + "/etc.defaults"); });
    ASSERT_EQ(Create("in/other").status, 0);
    naospatch::SigningKey k3;
    naospatch::ReadSecretKeyFile(d / "k3.key", -1, &k3);
    // Read from the patch just created, since a signature over an earlier manifest could fail for
    // that reason instead.
    std::string manifest = toolrun::Slurp(d / "patch/patch.manifest");
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), k3.sk);
    Put(d / "k3.sig", std::string(reinterpret_cast<const char*>(sig), sizeof sig));
    // The signature matches both the manifest and k3.pub, so the missing store is the only reason
    // left to refuse. The same files pass below once the option is given.
    auto r = Tool({"attach", "patch", "--public", "k3.pub", "--signature", "k3.sig"});
    EXPECT_EQ(r.status, naospatch::kExitInput);
    EXPECT_NE(r.err.find(store + " is missing"), std::string::npos) << r.err;
    EXPECT_EQ(Sig(), "(none)");
    r = Tool({"attach", "patch", "--public", "k3.pub", "--signature", "k3.sig", "--allow-no-trust-store"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// What the appliance refuses, verify refuses with the same reason (the
// decision is the appliance's own code; these cases check that the tool
// hands it the patch, the store, the floor and the ownership rule).
TEST_F(SignTest, VerifyRefusesForgeries) {
    // k3 is listed both as a trusted key and as revoked. The row signed by k3 alone expects
    // "revoked key", so revocation has to win over the trust entry.
    ASSERT_EQ(Tool({"trust", "trust.conf", "--threshold", "1", "--key", "k2.pub", "--key", "k3.pub", "--revoke",
                    "k3.pub"}).status, 0);
    struct Case {
        const char* name;
        // Receives the path of the signed patch directory and alters it in place.
        std::function<void(const std::string&)> forge;   // on the signed patch directory
        std::string reason;
    };
    // The first row flips the lowest bit of byte 100 of zImage, which keeps name, size and mode,
    // so only the content can give it away. For most rows the expected reason is just the name of
    // the file at fault.
    const Case cases[] = {
        {"a byte changed", [](const std::string& p) { std::string z = toolrun::Slurp(p + "/zImage"); z[100] ^= 1; Put(p + "/zImage", z); },
         "zImage"},
        {"a file added", [](const std::string& p) { Put(p + "/strings/enu", "x"); }, "strings"},
        {"a file replaced by a link", [](const std::string& p) { fs::remove(p + "/rd.gz"); fs::create_symlink("zImage", p + "/rd.gz"); },
         "rd.gz"},
        {"a FIFO", [](const std::string& p) { fs::remove(p + "/rd.gz"); mkfifo((p + "/rd.gz").c_str(), 0644); }, "rd.gz"},
        {"trailing bytes in the manifest", [](const std::string& p) { std::ofstream(p + "/patch.manifest", std::ios::app) << "file"; },
         "patch.manifest"},
        {"signed by a revoked key only", [this](const std::string& p) {
             // Signing keeps the lines of other keys, so k2's valid signature has to go first.
             // With it in place the threshold of 1 would still be met.
             fs::remove(p + "/patch.sig");
             // An ASSERT inside a lambda leaves only the lambda. The loop still runs verify
             // afterwards, and a failure here is reported on its own.
             ASSERT_EQ(Tool({"sign", "patch", "--key", "k3.key"}).status, 0);
             (void)p;
         }, "revoked key"},
        {"a file writable by others", [](const std::string& p) { chmod((p + "/VERSION").c_str(), 0666); }, "VERSION"},
    };
    for (const Case& c : cases) {
        fs::remove_all(d / "patch");
        ASSERT_EQ(Create("in/tree").status, 0);
        ASSERT_EQ(Tool({"sign", "patch", "--key", "k2.key"}).status, 0);
        // The untouched patch must pass with exactly the options used after the forgery, so the
        // later refusal can only come from the change made in between.
        ASSERT_EQ(Tool({"verify", "patch", "--trust", "trust.conf", "--owner-check"}).status, 0) << c.name;
        c.forge(d / "patch");
        auto r = Tool({"verify", "patch", "--trust", "trust.conf", "--owner-check"});
        EXPECT_EQ(r.status, naospatch::kExitRefused) << c.name;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
    }
}

}  // namespace
