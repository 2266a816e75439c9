// naos-patch with keys on a PKCS#11 token (SoftHSM2 in a private token
// directory) and the offline road of a manifest: sign, pubkey and attach
// with token keys and key files, and their refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/sample_patch.h"
#include "support/soft_token.h"
#include "support/temp_dir.h"
#include "tests/tools/naos_patch/tool_run.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/key_file.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SampleContent;
using testsupport::TempDir;
using toolrun::Put;
using toolrun::Slurp;

using testsupport::kSoftHsmModule;
constexpr char kPin[] = "731942";
constexpr char kPass[] = "f1 passphrase";
constexpr char kK1[] = "pkcs11:token=release;object=k1";

// A token "release" (PIN kPin) with the Ed25519 key "k1" (id 01), an
// Ed25519 key "pin-each-time" that asks for the PIN at every signature
// (id 04), an ECDSA key "ec1" (id 02) and an RSA key "rsa1" (id 03); a
// created patch "patch" and the encrypted key file "f1" (passphrase
// kPass), all in a temporary directory.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(d / "tokens");
        Put(d / "softhsm2.conf", testsupport::SoftHsmConf(d / "tokens"));
        Put(d / "lsan.supp", testsupport::SoftHsmLeakSuppressions());
        env = {"SOFTHSM2_CONF=" + (d / "softhsm2.conf"), "LSAN_OPTIONS=suppressions=" + (d / "lsan.supp")};
        auto init = toolrun::Run(testsupport::InitTokenArgv("release", kPin), d.path(), std::nullopt, std::nullopt, env);
        ASSERT_EQ(init.status, 0) << init.err;
        for (const auto& [label, id, type, extra] :
             {std::tuple<const char*, const char*, const char*, const char*>{"k1", "01", "EC:edwards25519", nullptr},
              {"ec1", "02", "EC:prime256v1", nullptr},
              {"rsa1", "03", "rsa:1024", nullptr},
              {"pin-each-time", "04", "EC:edwards25519", "--always-auth"}}) {
            std::vector<std::string> argv = testsupport::KeyPairArgv("release", kPin, type, label, id);
            if (extra) argv.push_back(extra);
            auto r = toolrun::Run(argv, d.path(), std::nullopt, std::nullopt, env);
            ASSERT_EQ(r.status, 0) << label << ": " << r.err;
        }
        Put(d / "in/zImage", SampleContent("zImage", 20001, 4));
        Put(d / "in/rd.gz", SampleContent("rd.gz", 30001, 4));
        Put(d / "in/updater", testsupport::SampleProgram(4000, 4));
        Put(d / "in/tree/etc/motd", "welcome\n");
        ASSERT_EQ(Tool({"keygen", "--kdf", "interactive", "--passphrase-fd", "3", "f1"}, kPass).status, 0);
        // The system the patch installs has a trust store and its minimum
        // floor (sign requires them).
        fs::create_directories(d / "in/tree/etc.defaults/updater");
        ASSERT_EQ(Tool({"trust", "in/tree/etc.defaults/updater/trust.conf", "--threshold", "1", "--key", "f1.pub"}).status, 0);
        Put(d / "in/tree/etc.defaults/updater/rollback.minimum", "5\n");
        auto r = Tool({"create", "patch", "--model", "qn480", "--version", "7.1", "--build", "42218", "--counter", "5",
                       "--kernel", "in/zImage", "--ramdisk", "in/rd.gz", "--updater", "in/updater", "--root-tree",
                       "in/tree", "--xz-preset", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    toolrun::Result Tool(const std::vector<std::string>& args, const std::optional<std::string>& fd3 = std::nullopt) {
        return toolrun::Tool(args, d.path(), fd3, std::nullopt, env);
    }
    // The public key of a token's object as pkcs11-tool lists it (the DER
    // octet string of its point), in hex.
    std::string PointListed(const std::string& label) {
        auto r = toolrun::Run({"/usr/bin/pkcs11-tool", "--module", kSoftHsmModule, "--token-label", "release", "--list-objects",
                               "--type", "pubkey"}, d.path(), std::nullopt, std::nullopt, env);
        const std::string object = "Public Key Object;";
        for (size_t at = r.out.find(object); at != std::string::npos;) {
            size_t next = r.out.find(object, at + 1);
            std::string block = r.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
            size_t point = block.find("EC_POINT:");
            if (block.find("label:      " + label + "\n") != std::string::npos && point != std::string::npos) {
                point = block.find_first_not_of(' ', point + 9);
                return block.substr(point, block.find('\n', point) - point);
            }
            at = next;
        }
        return "(not listed) " + r.out;
    }
    std::string Sig() { return fs::exists(d / "patch/patch.sig") ? Slurp(d / "patch/patch.sig") : "(none)"; }
    // The line of one key in the signature file.
    std::string SigLine(const std::string& keyId) {
        std::string sigs = Sig();
        size_t at = sigs.find("sig " + keyId + " ");
        return at == std::string::npos ? "(none)" : sigs.substr(at, sigs.find('\n', at) - at);
    }

    TempDir d;
    std::vector<std::string> env;
};

// Threshold 2: one key on the token, one in a file. The token's public key
// is the one the token lists, and every way of naming its module signs the
// same bytes (Ed25519 is deterministic).
TEST_F(TokenTest, TokenKeyAndKeyFileMeetAThresholdOfTwo) {
    auto r = Tool({"pubkey", kK1, "k1.pub"});
    ASSERT_EQ(r.status, 0) << r.err;
    naospatch::PublicKey k1 = naospatch::ReadPublicKeyFile(d / "k1.pub");
    EXPECT_EQ(r.out, k1.keyId + "\n");
    EXPECT_EQ(PointListed("k1"), "0420" + Slurp(d / "k1.pub").substr(Slurp(d / "k1.pub").rfind(' ') + 1, 64));
    // The public half of a key file, without its passphrase.
    ASSERT_EQ(Tool({"pubkey", "f1.key", "-"}).out, Slurp(d / "f1.pub"));

    ASSERT_EQ(Tool({"trust", "trust.conf", "--threshold", "2", "--key", "k1.pub", "--key", "f1.pub"}).status, 0);
    r = Tool({"sign", "patch", "--key", kK1, "--pin-fd", "3"}, kPin);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "patch signed by " + k1.keyId + "\n");
    r = Tool({"verify", "patch", "--trust", "trust.conf"});
    EXPECT_EQ(r.status, naospatch::kExitRefused);
    EXPECT_NE(r.err.find("signatures of 1 trusted keys, 2 needed"), std::string::npos) << r.err;
    ASSERT_EQ(Tool({"sign", "patch", "--key", "f1.key", "--passphrase-fd", "3"}, kPass).status, 0);
    r = Tool({"verify", "patch", "--trust", "trust.conf", "--model", "qn480"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = Tool({"inspect", "patch", "--trust", "trust.conf"});
    EXPECT_NE(r.out.find(k1.keyId + "  valid"), std::string::npos) << r.out;

    const std::string signedOnce = SigLine(k1.keyId);
    const std::vector<std::vector<std::string>> ways = {
        {"--key", "pkcs11:token=rel%65ase;object=k%31"},
        {"--key", "pkcs11:token=release;id=%01;type=private"},
        {"--key", std::string(kK1) + "?module-path=" + kSoftHsmModule},
        {"--key", std::string(kK1) + "?module-name=softhsm2"},
        {"--key", kK1, "--module", kSoftHsmModule},
    };
    for (const auto& way : ways) {
        std::vector<std::string> args = {"sign", "patch", "--pin-fd", "3"};
        args.insert(args.end(), way.begin(), way.end());
        r = Tool(args, kPin);
        EXPECT_EQ(r.status, 0) << way[1] << ": " << r.err;
        EXPECT_EQ(SigLine(k1.keyId), signedOnce) << way[1];
        EXPECT_EQ(Tool({"verify", "patch", "--trust", "trust.conf"}).status, 0) << way[1];
    }

    // A key that asks for the PIN at each signature gets it again from the
    // one descriptor.
    r = Tool({"sign", "patch", "--key", "pkcs11:token=release;object=pin-each-time", "--pin-fd", "3"}, kPin);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Tool({"pubkey", "pkcs11:token=release;id=%04", "p4.pub"}).status, 0);
    ASSERT_EQ(Tool({"trust", "p4.conf", "--threshold", "1", "--key", "p4.pub"}).status, 0);
    EXPECT_EQ(Tool({"verify", "patch", "--trust", "p4.conf"}).status, 0);
}

TEST_F(TokenTest, RefusalsSayWhyAndChangeNothing) {
    ASSERT_EQ(Tool({"sign", "patch", "--key", "f1.key", "--passphrase-fd", "3"}, kPass).status, 0);
    const std::string before = Sig();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> fd3;
        int status;
        std::string message;
    };
    const std::string k1 = kK1;
    const Case cases[] = {
        {"wrong PIN", {"sign", "patch", "--key", k1, "--pin-fd", "3"}, "000000", naospatch::kExitKey,
         "token \"release\" (softhsm2): wrong PIN"},
        {"empty PIN", {"sign", "patch", "--key", k1, "--pin-fd", "3"}, "", naospatch::kExitInput, "the PIN is empty"},
        {"missing object", {"sign", "patch", "--key", "pkcs11:token=release;object=k9", "--pin-fd", "3"}, kPin,
         naospatch::kExitKey, "no private key \"k9\" on token \"release\" (softhsm2)"},
        {"ECDSA key", {"sign", "patch", "--key", "pkcs11:token=release;object=ec1", "--pin-fd", "3"}, kPin,
         naospatch::kExitKey, "key \"ec1\" (id %02) on token \"release\" (softhsm2) is an ECDSA key; naos-patch signs with "
                              "Ed25519 keys only (CKM_EDDSA)"},
        {"RSA key", {"sign", "patch", "--key", "pkcs11:token=release;id=%03", "--pin-fd", "3"}, kPin, naospatch::kExitKey,
         "key \"rsa1\" (id %03) on token \"release\" (softhsm2) is an RSA key"},
        {"RSA public key", {"pubkey", "pkcs11:token=release;object=rsa1", "r.pub"}, {}, naospatch::kExitKey,
         "is an RSA key"},
        {"several keys", {"sign", "patch", "--key", "pkcs11:token=release", "--pin-fd", "3"}, kPin, naospatch::kExitKey,
         "4 private keys match pkcs11:token=release on token \"release\" (softhsm2): key \""},
        {"no such token", {"sign", "patch", "--key", "pkcs11:token=other;object=k1", "--pin-fd", "3"}, kPin,
         naospatch::kExitKey, "no token matches pkcs11:token=other;object=k1 (tokens present: "},
        {"id written as characters", {"pubkey", "pkcs11:token=release;id=01", "x.pub"}, {}, naospatch::kExitKey,
         "an id is bytes, each written %XX"},
        {"PIN in the URI", {"sign", "patch", "--key", k1 + "?pin-value=" + kPin}, {}, naospatch::kExitUsage,
         "a PIN is never taken from the command line"},
        {"passphrase option for a token", {"sign", "patch", "--key", k1, "--passphrase-fd", "3"}, kPin,
         naospatch::kExitUsage, "--passphrase-fd is for a key file"},
        {"PIN option for a key file", {"sign", "patch", "--key", "f1.key", "--pin-fd", "3"}, kPass, naospatch::kExitUsage,
         "--pin-fd is for a key on a token"},
        {"module that is no library", {"sign", "patch", "--key", k1, "--module", "/etc/passwd", "--pin-fd", "3"}, kPin,
         naospatch::kExitInput, "cannot load the PKCS#11 module /etc/passwd"},
        {"module by a relative name", {"sign", "patch", "--key", k1, "--module", "libsofthsm2.so"}, {}, naospatch::kExitUsage,
         "the module is named by an absolute file name"},
        {"module that p11-kit does not know", {"pubkey", k1 + "?module-name=softhsm", "x.pub"}, {}, naospatch::kExitInput,
         "no PKCS#11 module of p11-kit is named softhsm (configured: "},
        {"two modules", {"pubkey", k1 + "?module-path=/usr/lib/a.so", "x.pub", "--module", kSoftHsmModule}, {},
         naospatch::kExitUsage, "and the URI's module-path /usr/lib/a.so differ"},
        {"output for a patch", {"sign", "patch", "--key", "f1.key", "--output", "x.sig"}, {}, naospatch::kExitUsage,
         "--output is for a manifest file signed alone"},
    };
    for (const Case& c : cases) {
        auto r = Tool(c.args, c.fd3);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // One line says it all.
        EXPECT_NE(r.err.substr(0, r.err.find('\n')).find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find(kPin), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(Sig(), before) << c.name;
        EXPECT_FALSE(fs::exists(d / "x.pub") || fs::exists(d / "r.pub") || fs::exists(d / "x.sig")) << c.name;
    }
    // Without a descriptor and without a terminal (a new session has none).
    auto r = toolrun::Run({"/usr/bin/setsid", "--wait", NAOS_PATCH_BIN, "sign", "patch", "--key", kK1}, d.path(), std::nullopt, std::nullopt, env);
    EXPECT_EQ(r.status, naospatch::kExitInput) << r.err;
    EXPECT_NE(r.err.find("no terminal to ask for the PIN (use --pin-fd)"), std::string::npos) << r.err;
    EXPECT_EQ(Sig(), before);
}

// The manifest goes to another machine (here another directory that holds
// no patch), is signed there with a key file and with the token's key, and
// the signature lines come back to be attached.
TEST_F(TokenTest, ManifestSignedOfflineIsAttached) {
    ASSERT_EQ(Tool({"pubkey", kK1, "k1.pub"}).status, 0);
    ASSERT_EQ(Tool({"trust", "trust.conf", "--threshold", "2", "--key", "k1.pub", "--key", "f1.pub"}).status, 0);
    auto m = Tool({"manifest", "patch"});
    ASSERT_EQ(m.status, 0) << m.err;
    Put(d / "offline/to-sign", m.out);

    auto r = Tool({"sign", "offline/to-sign", "--key", "f1.key", "--passphrase-fd", "3", "--output", "offline/f1.sig"}, kPass);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string f1Id = naospatch::ReadPublicKeyFile(d / "f1.pub").keyId;
    EXPECT_EQ(r.out, "offline/to-sign signed by " + f1Id + " into offline/f1.sig\n");
    // What is signed is shown before the key is opened.
    EXPECT_NE(r.err.find("offline/to-sign holds the manifest of model qn480, version 7.1, build 42218, counter 5, "),
              std::string::npos) << r.err;
    std::string line = Slurp(d / "offline/f1.sig");
    EXPECT_EQ(line.rfind("sig " + f1Id + " ", 0), 0u) << line;
    EXPECT_EQ(line.size(), 4 + 16 + 1 + 128 + 1u) << line;
    // The manifest on standard input, the line on standard output.
    r = toolrun::Tool({"sign", "-", "--key", "f1.key", "--passphrase-fd", "3"}, d.path(), kPass, m.out, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, line);
    EXPECT_NE(r.err.find("standard input holds the manifest of model qn480"), std::string::npos) << r.err;
    r = Tool({"sign", "offline/to-sign", "--key", kK1, "--pin-fd", "3"}, kPin);
    ASSERT_EQ(r.status, 0) << r.err;
    Put(d / "offline/k1.sig", r.out);
    EXPECT_EQ(Sig(), "(none)");

    // A line by one key given with another's public file is not attached.
    r = Tool({"attach", "patch", "--public", "k1.pub", "--signature", "offline/f1.sig"});
    EXPECT_EQ(r.status, naospatch::kExitKey);
    EXPECT_NE(r.err.find("the signature is by key " + f1Id), std::string::npos) << r.err;
    EXPECT_EQ(Sig(), "(none)");

    ASSERT_EQ(Tool({"attach", "patch", "--public", "f1.pub", "--signature", "offline/f1.sig"}).status, 0);
    EXPECT_EQ(Tool({"verify", "patch", "--trust", "trust.conf"}).status, naospatch::kExitRefused);
    r = Tool({"attach", "patch", "--public", "k1.pub", "--signature", "offline/k1.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Tool({"verify", "patch", "--trust", "trust.conf", "--model", "qn480", "--floor", "5"});
    EXPECT_EQ(r.status, 0) << r.err;

    // The same bytes as signing the patch in place.
    const std::string attached = Sig();
    fs::remove(d / "patch/patch.sig");
    ASSERT_EQ(Tool({"sign", "patch", "--key", "f1.key", "--passphrase-fd", "3"}, kPass).status, 0);
    ASSERT_EQ(Tool({"sign", "patch", "--key", kK1, "--pin-fd", "3"}, kPin).status, 0);
    EXPECT_EQ(Sig(), attached);

    // Only a manifest is signed; the output is a new file; a manifest that
    // changed on the way is signed, but its signature is not attached.
    r = Tool({"sign", "in/zImage", "--key", "f1.key", "--passphrase-fd", "3"}, kPass);
    EXPECT_EQ(r.status, naospatch::kExitInput);
    EXPECT_NE(r.err.find("in/zImage: not a patch manifest"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    r = Tool({"sign", "offline/to-sign", "--key", "f1.key", "--passphrase-fd", "3", "--output", "offline/f1.sig"}, kPass);
    EXPECT_EQ(r.status, naospatch::kExitExists) << r.err;
    std::string changed = m.out;
    changed.replace(changed.find("counter 5"), 9, "counter 6");
    Put(d / "offline/changed", changed);
    r = Tool({"sign", "offline/changed", "--key", "f1.key", "--passphrase-fd", "3", "--output", "offline/changed.sig"}, kPass);
    ASSERT_EQ(r.status, 0) << r.err;
    r = Tool({"attach", "patch", "--public", "f1.pub", "--signature", "offline/changed.sig"});
    EXPECT_EQ(r.status, naospatch::kExitKey);
    EXPECT_NE(r.err.find("does not verify with key " + f1Id), std::string::npos) << r.err;
    EXPECT_EQ(Sig(), attached);
}

}  // namespace
