// Key pairs of naos-patch: made by the program, read by the signing code.
#include "tools/naos_patch/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/temp_dir.h"
#include "tests/tools/naos_patch/tool_run.h"
#include "tools/naos_patch/cli.h"

namespace {

using naospatch::ToolError;
using testsupport::TempDir;

// A descriptor from which the passphrase can be read (closed by the guard).
struct PassFd {
    // Writes the whole text before anybody reads, so it must fit into the pipe's buffer or the
    // write would block for ever.
    explicit PassFd(const std::string& text) {
        int fds[2];
        if (pipe(fds) != 0 || write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
        // With the writing end closed, a reader gets the text and then the end of input instead of
        // waiting for more.
        close(fds[1]);
        fd = fds[0];
    }
    // Runs also when reading the key throws. A copy of the guard would close the same descriptor a
    // second time, so it is not to be copied.
    ~PassFd() { close(fd); }
    int fd = -1;
};

// The status of a ToolError thrown by fn (0 when none).
template <typename Fn>
int StatusOf(Fn fn, std::string* pMessage = nullptr) {
    // Other exceptions pass through and fail the test in googletest. The message is left as it was
    // when nothing is thrown.
    try {
        fn();
    } catch (const ToolError& e) {
        if (pMessage) *pMessage = e.what();
        return e.Status();
    }
    return 0;
}

// Goes from the program's output to the library's readers: the key files it makes must open, fit
// together and sign, and near misses of the passphrase must fail.
TEST(NaosPatchKeygen, EncryptedKeyOpensWithItsPassphraseOnly) {
    TempDir d;
    // The text in the last argument reaches the program on descriptor 3. Its final newline ends
    // the line and is not part of the passphrase.
    auto r = toolrun::Tool({"keygen", "--kdf", "interactive", "--passphrase-fd", "3", "k1"}, d.path(), "right horse\n");
    ASSERT_EQ(r.status, 0) << r.err;
    naospatch::PublicKey pub = naospatch::ReadPublicKeyFile(d / "k1.pub");
    EXPECT_EQ(r.out, pub.keyId + "\n");
    EXPECT_EQ(pub.keyId.size(), 16u);
    struct stat st {};
    ASSERT_EQ(stat((d / "k1.key").c_str(), &st), 0);
    // The mask leaves out the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(toolrun::Slurp(d / "k1.key").find("plain"), std::string::npos);

    naospatch::SigningKey key;
    {
        PassFd pass("right horse\n");
        // Reads the passphrase from a pipe within this process; the block closes it as soon as the
        // key is open.
        naospatch::ReadSecretKeyFile(d / "k1.key", pass.fd, &key);
    }
    EXPECT_EQ(key.pub.keyId, pub.keyId);
    // The secret half signs what the public half checks.
    unsigned char sig[crypto_sign_BYTES];
    const unsigned char msg[] = "manifest";
    // sizeof counts the terminating null too, so 9 bytes are signed; the check below must use the
    // same length.
    crypto_sign_detached(sig, nullptr, msg, sizeof msg, key.sk);
    // Uses the public key from k1.pub, not the one in the secret key file, and so ties the two
    // files together.
    EXPECT_EQ(crypto_sign_verify_detached(sig, msg, sizeof msg, pub.pk), 0);

    // One letter missing, one newline too many, one capital letter. Just one final newline is
    // dropped, so the second stands for "right horse\n", which is another passphrase.
    for (const char* wrong : {"right hors\n", "right horse\n\n", "Right horse"}) {
        naospatch::SigningKey other;
        PassFd pass(wrong);
        std::string message;
        EXPECT_EQ(StatusOf([&] { naospatch::ReadSecretKeyFile(d / "k1.key", pass.fd, &other); }, &message),
                  naospatch::kExitKey)
            << wrong;
        EXPECT_NE(message.find("wrong passphrase"), std::string::npos) << message;
    }
}

// Covers the ways to a key without a passphrase, and the two cases in which keygen must leave
// without writing one.
TEST(NaosPatchKeygen, UnencryptedOnlyWhenAsked) {
    TempDir d;
    auto r = toolrun::Tool({"keygen", "--unencrypted", "robot"}, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(toolrun::Slurp(d / "robot.key").find("\nplain "), std::string::npos);
    naospatch::SigningKey key;
    naospatch::ReadSecretKeyFile(d / "robot.key", -1, &key);   // no passphrase asked
    EXPECT_EQ(key.pub.keyId, naospatch::ReadPublicKeyFile(d / "robot.pub").keyId);

    // Without a terminal and without --unencrypted there is no key.
    r = toolrun::Tool({"keygen", "nokey"}, d.path());
    EXPECT_EQ(r.status, naospatch::kExitInput);
    EXPECT_NE(r.err.find("no terminal"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(d / "nokey.key"));

    // An existing half of a pair is never overwritten.
    std::ofstream(d / "taken.pub") << "mine\n";
    // Only the public half exists here. The refusal must come before the secret half is written,
    // or a key without its partner would remain.
    r = toolrun::Tool({"keygen", "--unencrypted", "taken"}, d.path());
    EXPECT_EQ(r.status, naospatch::kExitExists);
    EXPECT_NE(r.err.find("taken.pub exists already"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(d / "taken.key"));
    EXPECT_EQ(toolrun::Slurp(d / "taken.pub"), "mine\n");
}

// Names with and without a suffix must give the same kind of pair, and the shortest passphrase
// allowed is tested on both sides of its limit.
TEST(NaosPatchKeygen, NameSuffixAndPassphraseLength) {
    TempDir d;
    for (const char* name : {"a", "b.key", "c.pub"}) {
        auto r = toolrun::Tool({"keygen", "--unencrypted", name}, d.path());
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    }
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d.path())) names.insert(e.path().filename());
    // b.key gives b.key and b.pub, not b.key.key. The whole set is compared, so a temporary file
    // left behind would fail the test as well.
    EXPECT_EQ(names, (std::set<std::string>{"a.key", "a.pub", "b.key", "b.pub", "c.key", "c.pub"}));

    for (const char* pass : {"", "1234567", "1234567\n"}) {
        auto r = toolrun::Tool({"keygen", "--kdf", "interactive", "--passphrase-fd", "3", "short"}, d.path(), pass);
        // The empty text has no first character and counts as missing input. The other two are
        // both 7 bytes once the newline is dropped, and so are too short.
        EXPECT_EQ(r.status, pass[0] ? naospatch::kExitUsage : naospatch::kExitInput) << pass;
        EXPECT_FALSE(std::filesystem::exists(d / "short.key")) << pass;
    }
    // Exactly 8 bytes without the newline, the least that is accepted.
    auto r = toolrun::Tool({"keygen", "--kdf", "interactive", "--passphrase-fd", "3", "long"}, d.path(), "12345678\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = toolrun::Tool({"keygen", "--kdf", "interactive", "--passphrase-fd", "3", "short"}, d.path(), "1234567");
    // Compared whole, so a change to the wording or to the help line must be made here too.
    EXPECT_EQ(r.err, "naos-patch keygen: the passphrase is shorter than 8 bytes\n(naos-patch keygen --help)\n");
}

// passphrase: the same key under a new passphrase, or in the clear; a
// wrong present passphrase or a short new one changes nothing.
TEST(NaosPatchKeygen, PassphraseChangesTheEncryptionOnly) {
    TempDir d;
    auto keygen = toolrun::Tool({"keygen", "--kdf", "interactive", "--passphrase-fd", "3", "k"}, d.path(), "first pass");
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    // Gives the key id when the passphrase opens the file and an empty string when it does not, so
    // one comparison tells both the success and which key it was.
    auto opens = [&](const char* pass) {
        naospatch::SigningKey key;
        PassFd fd(pass);
        return StatusOf([&] { naospatch::ReadSecretKeyFile(d / "k.key", fd.fd, &key); }) == 0 ? key.pub.keyId : "";
    };
    // The exact bytes, to show that a refused change did not even encrypt the same key anew.
    const std::string before = toolrun::Slurp(d / "k.key");
    // The present passphrase comes on standard input and the new one on descriptor 3. In the calls
    // of Tool below the new one therefore stands first.
    const std::vector<std::string> change = {"passphrase", "k.key", "--kdf=interactive", "--passphrase-fd=0",
                                             "--new-passphrase-fd=3"};
    struct Case {
        const char* present;
        const char* fresh;
        // The first case fails on the present passphrase. The second gets past it, but "short" has
        // 5 bytes where 8 are needed.
        int status;
    } refused[] = {{"wrong pass", "second pass", naospatch::kExitKey}, {"first pass", "short", naospatch::kExitUsage}};
    for (const Case& c : refused) {
        auto r = toolrun::Tool(change, d.path(), c.fresh, c.present);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(toolrun::Slurp(d / "k.key"), before);
    }
    auto r = toolrun::Tool(change, d.path(), "second pass", "first pass");
    ASSERT_EQ(r.status, 0) << r.err;
    // The program prints the key id, and it must be the one keygen printed: a new passphrase does
    // not make a new key.
    EXPECT_EQ(r.out, keygen.out);
    EXPECT_EQ(opens("second pass") + "\n", keygen.out);
    EXPECT_EQ(opens("first pass"), "");
    struct stat st {};
    ASSERT_EQ(stat((d / "k.key").c_str(), &st), 0);
    // The file was written anew, and it must still be closed to group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No descriptor for a new passphrase is given, since --unencrypted needs none; descriptor 3
    // carries the present one.
    r = toolrun::Tool({"passphrase", "k.key", "--passphrase-fd", "3", "--unencrypted"}, d.path(), "second pass");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(toolrun::Slurp(d / "k.key").find("\nplain "), std::string::npos);
    // The pipe is empty, which is enough for a key stored in the clear.
    EXPECT_EQ(opens("") + "\n", keygen.out);
}

// A secret key others may read is refused before any passphrase is asked
// (a wrong one would say so first otherwise); its owner's own modes pass.
TEST(NaosPatchKeygen, SecretKeyOpenToOthersIsRefused) {
    TempDir d;
    ASSERT_EQ(toolrun::Tool({"keygen", "--kdf", "interactive", "--passphrase-fd", "3", "k"}, d.path(), "good pass").status, 0);
    // The first six modes each give group or others one permission, execute included; the last
    // three give bits to the owner alone.
    for (unsigned mode : {0640u, 0604u, 0620u, 0602u, 0610u, 0601u, 0400u, 0600u, 0700u}) {
        std::filesystem::permissions(d / "k.key", std::filesystem::perms(mode));
        naospatch::SigningKey key;
        // Wrong on purpose: each mode then ends in an error, and the message shows which check
        // came first.
        PassFd pass("wrong pass");
        std::string message;
        int status = StatusOf([&] { naospatch::ReadSecretKeyFile(d / "k.key", pass.fd, &key); }, &message);
        // 0640 & 077 is 040, so that mode must be refused; 0700 & 077 is 0, so that one gets as
        // far as the passphrase.
        if (mode & 077) {
            EXPECT_EQ(status, naospatch::kExitKey) << std::oct << mode;
            char expected[128];
            snprintf(expected, sizeof expected, "closed to group and others (mode %04o;", mode);
            EXPECT_NE(message.find(expected), std::string::npos) << message;
        } else {
            EXPECT_NE(message.find("wrong passphrase"), std::string::npos) << std::oct << mode << ": " << message;
        }
    }
}

// Takes a good pair and damages both texts in the same way, one rule of the format at a time. The
// key is unencrypted, so no passphrase stands between the reader and the damage.
TEST(NaosPatchKeygen, MalformedKeyFilesAreRefused) {
    TempDir d;
    ASSERT_EQ(toolrun::Tool({"keygen", "--unencrypted", "k"}, d.path()).status, 0);
    const std::string pub = toolrun::Slurp(d / "k.pub"), sec = toolrun::Slurp(d / "k.key");
    std::string otherId = pub;
    // Skips the line end, the word and the space, 5 characters, to the first digit of the key id.
    const size_t idAt = pub.find("\nkey ") + 5;
    // Swaps in another valid digit, so the id stays well formed and is wrong only in that it does
    // not fit the key.
    otherId[idAt] = otherId[idAt] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        // The damaged texts are built from copies, as insert changes the string it is called on.
        // For the wrong key id the secret text is put together from its own first line, the
        // altered lines of the public file and the original "plain" line.
        std::string pubText, secText;
    } cases[] = {
        {"CR line ends", std::string(pub).insert(pub.find('\n'), "\r"), std::string(sec).insert(sec.find('\n'), "\r")},
        {"no final line end", pub.substr(0, pub.size() - 1), sec.substr(0, sec.size() - 1)},
        {"two spaces", std::string(pub).insert(pub.find("\nkey ") + 4, " "), std::string(sec).insert(sec.find("\nkey ") + 4, " ")},
        {"trailing line", pub + "key\n", sec + "plain 00\n"},
        {"other version", "naos-patch-public-key 2" + pub.substr(pub.find('\n')), "naos-patch-secret-key 2" + sec.substr(sec.find('\n'))},
        {"key id of another key", otherId, otherId.substr(0, 0) + "naos-patch-secret-key 1\n" + otherId.substr(otherId.find('\n') + 1) + sec.substr(sec.rfind("plain"))},
        {"upper-case hex", [&] { std::string t = pub; for (size_t i = t.rfind(' ') + 1; i < t.size(); i++) t[i] = static_cast<char>(toupper(t[i])); return t; }(),
         [&] { std::string t = sec; for (size_t i = t.rfind(' ') + 1; i < t.size(); i++) t[i] = static_cast<char>(toupper(t[i])); return t; }()},
    };
    for (const Case& c : cases) {
        std::ofstream(d / "bad.pub", std::ios::trunc) << c.pubText;
        std::ofstream(d / "bad.key", std::ios::trunc) << c.secText;
        // Without this the mode would depend on the umask, and a file open to others is refused
        // with kExitKey before its text is judged, not with the kExitInput expected here.
        std::filesystem::permissions(d / "bad.key", std::filesystem::perms(0600));
        EXPECT_EQ(StatusOf([&] { naospatch::ReadPublicKeyFile(d / "bad.pub"); }), naospatch::kExitInput) << c.name;
        naospatch::SigningKey key;
        EXPECT_EQ(StatusOf([&] { naospatch::ReadSecretKeyFile(d / "bad.key", -1, &key); }), naospatch::kExitInput) << c.name;
    }
    // A secret key that is not the public key's own.
    std::string other = sec;
    // Changes the first digit of the secret value to another hex digit. The text still follows the
    // format, so the refusal has to come from comparing the secret key with the public one.
    size_t at = other.rfind(' ') + 1;
    other[at] = other[at] == 'a' ? 'b' : 'a';
    std::ofstream(d / "bad.key", std::ios::trunc) << other;
    std::filesystem::permissions(d / "bad.key", std::filesystem::perms(0600));
    naospatch::SigningKey key;
    std::string message;
    EXPECT_EQ(StatusOf([&] { naospatch::ReadSecretKeyFile(d / "bad.key", -1, &key); }, &message), naospatch::kExitInput);
    EXPECT_NE(message.find("does not belong"), std::string::npos) << message;
}

}  // namespace
