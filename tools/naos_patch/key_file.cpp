/*
 * Reads and writes the key files and runs the two verbs that make and change them. Text from disk
 * passes StrictLines, then a header test, then KeyLine, which works the key id out again;
 * ReadSecretKeyFile goes on to open the third line and to prove that the secret half yields the
 * public key named. In the other direction, PublicKeyFileText and SecretKeyText build the bytes
 * that these readers accept. Both verbs settle their arguments before they touch a key, and print
 * the key id only once the files are written. The crypto calls need sodium_init, which main runs
 * before a verb.
 */
#include "tools/naos_patch/key_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "auth/fields.h"
#include "auth/key_id.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/files.h"
#include "tools/naos_patch/passphrase.h"

namespace naospatch {

const char kKeygenHelp[] =
    "usage: naos-patch keygen [--passphrase-fd N | --unencrypted] [--kdf interactive|moderate|sensitive] NAME\n"
    "Makes an Ed25519 key pair: NAME.key (secret, mode 0600, encrypted under a\n"
    "passphrase of at least 8 bytes read from the terminal or from descriptor N)\n"
    "and NAME.pub (NAME may carry either suffix). Neither file may exist. Prints\n"
    "the key id.\n";
const char kPassphraseHelp[] =
    "usage: naos-patch passphrase NAME.key [--passphrase-fd N] [--new-passphrase-fd M | --unencrypted]\n"
    "         [--kdf interactive|moderate|sensitive]\n"
    "Encrypts the secret key file NAME.key anew under a new passphrase (at least 8\n"
    "bytes, from the terminal or descriptor M), after opening it with its present\n"
    "one (from the terminal or descriptor N, when it is encrypted); the file is\n"
    "replaced atomically. --unencrypted writes it in the clear. Prints the key id.\n";

namespace {

constexpr char kPublicHeader[] = "naos-patch-public-key 1";
constexpr char kSecretHeader[] = "naos-patch-secret-key 1";
// The longest valid file, an encrypted secret key, stays far below this: its third line has 32 +
// 48 + 160 hex digits, a tag and two numbers.
constexpr size_t kMaxKeyFile = 4096;

// The lines of a strict text file: LF only, ending with LF, fields split by
// single spaces, no empty field, bytes 0x21..0x7E in fields.
std::vector<std::vector<std::string>> StrictLines(const std::string& text, const std::string& path) {
    auto bad = [&path](const std::string& why) { return ToolError(kExitInput, path + ": " + why); };
    // The loop below relies on this check: with an LF at the very end, find meets one for each
    // line and end is never npos. An empty file stops here too, so a result has at least one line.
    if (text.empty() || text.back() != '\n') throw bad("does not end with a line end");
    std::vector<std::vector<std::string>> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> fields(1);
        // A byte of 0x80 or more is refused whether char is signed (it is then below 0x21) or not
        // (it is above 0x7E). CR and tab are below 0x21.
        for (char c : line) {
            // Each space opens a new field, so "a  b" gives "a", "" and "b", and a space at either
            // end gives an empty field there; the check after this loop refuses them. A blank line
            // is one empty field and fails likewise.
            if (c == ' ') fields.emplace_back();
            else if (c < 0x21 || c > 0x7E) throw bad("line " + std::to_string(lines.size() + 1) + " holds a byte that is not allowed");
            else fields.back() += c;
        }
        for (const auto& f : fields)
            if (f.empty()) throw bad("line " + std::to_string(lines.size() + 1) + " has an empty field");
        lines.push_back(std::move(fields));
    }
    return lines;
}

// Compares the whole first line, format number included, so a header ending in 2 is not
// recognised.
bool HasHeader(const std::vector<std::vector<std::string>>& lines, const char* header) {
    return !lines.empty() && lines[0].size() == 2 && lines[0][0] + " " + lines[0][1] == header;
}

// "key <keyid> <public>": the key with its id checked.
PublicKey KeyLine(const std::vector<std::string>& f, const std::string& path) {
    PublicKey key;
    if (f.size() != 3 || f[0] != "key" || !AuthUnhex(f[2], key.pk, sizeof key.pk))
        throw ToolError(kExitInput, path + ": line 2 is not \"key <keyid> <public>\"");
    // The id is computed from the key bytes, never taken on the file's word, because later code
    // uses keyId without checking it again.
    key.keyId = KeyIdOf(key.pk);
    if (f[1] != key.keyId) throw ToolError(kExitInput, path + ": the key id " + f[1] + " is not that of its public key");
    return key;
}

// The cost of the Argon2id derivation, mem in bytes. The pair is stored in the key file, so a file
// opens with the limits it was written with, whatever --kdf would choose today.
struct KdfLimits {
    unsigned long long ops;
    size_t mem;
};

KdfLimits LimitsNamed(const std::string& name) {
    if (name == "interactive") return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
    if (name == "moderate") return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
    if (name == "sensitive") return {crypto_pwhash_OPSLIMIT_SENSITIVE, crypto_pwhash_MEMLIMIT_SENSITIVE};
    throw ToolError(kExitUsage, "--kdf: \"" + name + "\" is not interactive, moderate or sensitive");
}

// The secretbox key for a passphrase; false when the limits are refused or
// memory is short.
bool DeriveKey(const SecretString& passphrase, const unsigned char* salt, const KdfLimits& limits,
               unsigned char* key) {
    // The algorithm is named, not left to libsodium's default, because the same passphrase, salt
    // and limits must give the same key for as long as the file exists.
    return crypto_pwhash(key, crypto_secretbox_KEYBYTES, passphrase.Text().data(), passphrase.Text().size(), salt,
                         limits.ops, limits.mem, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// Wipes a buffer when it goes.
struct Wiped {
    // Big enough for both uses here, the 32-byte secretbox key and the 32-byte Ed25519 seed. The
    // callers pass only the pointer on, so a larger secret would need a larger array.
    unsigned char bytes[64] = {};
    ~Wiped() { sodium_memzero(bytes, sizeof bytes); }
};

}  // namespace

// pk must point to as many bytes as AuthPublicKey holds; a bare pointer carries no size to check.
std::string KeyIdOf(const unsigned char* pk) {
    AuthPublicKey key{};
    std::copy(pk, pk + key.size(), key.begin());
    return AuthKeyId(key);
}

PublicKey ReadPublicKeyFile(const std::string& path) {
    auto lines = StrictLines(ReadSmallFile(path, kMaxKeyFile), path);
    if (lines.size() != 2 || !HasHeader(lines, kPublicHeader))
        throw ToolError(kExitInput, path + ": not a public key file (\"" + kPublicHeader + "\" and one key line)");
    return KeyLine(lines[1], path);
}

PublicKey ReadKeyFilePublicHalf(const std::string& path) {
    std::string text = ReadSmallFile(path, kMaxKeyFile);
    auto lines = StrictLines(text, path);
    sodium_memzero(text.data(), text.size());
    if (lines.size() == 3)
        for (auto& field : lines[2]) sodium_memzero(field.data(), field.size());
    // Line count and header must agree: a public header over three lines is refused, and so is a
    // secret one over two.
    if (!(lines.size() == 2 && HasHeader(lines, kPublicHeader)) && !(lines.size() == 3 && HasHeader(lines, kSecretHeader)))
        throw ToolError(kExitInput, path + ": not a key file of naos-patch (\"" + kPublicHeader + "\" or \"" +
                                        kSecretHeader + "\")");
    return KeyLine(lines[1], path);
}

// keyId is written as it stands, so it must already be the id of pk, or KeyLine would refuse the
// file on reading.
std::string PublicKeyFileText(const PublicKey& key) {
    return std::string(kPublicHeader) + "\nkey " + key.keyId + " " + AuthHex(key.pk, sizeof key.pk) + "\n";
}

AuthPublicKey ToAuthKey(const PublicKey& key) {
    AuthPublicKey pk{};
    std::copy(std::begin(key.pk), std::end(key.pk), pk.begin());
    return pk;
}

// The form of the file, its mode, its public half and the KDF numbers are checked before the
// passphrase is asked for, so nobody types one for a file that would be refused anyway. pKey is
// filled along the way; after a throw it may be half set and must not be used.
void ReadSecretKeyFile(const std::string& path, int passphraseFd, SigningKey* pKey) {
    // Tested below for group and other bits: 0640 leaves 040 and is refused, while 0600 and 0400
    // leave nothing and pass.
    mode_t mode = 0;
    std::string text = ReadSmallFile(path, kMaxKeyFile, &mode);
    auto lines = StrictLines(text, path);
    sodium_memzero(text.data(), text.size());
    if (lines.size() != 3 || !HasHeader(lines, kSecretHeader))
        throw ToolError(kExitInput, path + ": not a secret key file (\"" + kSecretHeader + "\", a key line and the secret)");
    // A secret that others could read is no longer the signer's alone; its
    // owner should know, and mend it, before it signs anything.
    if (mode & 077) {
        char octal[8];
        snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
        throw ToolError(kExitKey, path + ": a secret key file must be closed to group and others (mode " + octal +
                                      "; chmod 600 " + path + ")");
    }
    pKey->pub = KeyLine(lines[1], path);
    const auto& s = lines[2];
    // The field count is tested together with the tag, so each index used in a branch lies within
    // the line.
    if (s.size() == 2 && s[0] == "plain") {
        if (!AuthUnhex(s[1], pKey->sk, sizeof pKey->sk)) throw ToolError(kExitInput, path + ": the secret key is malformed");
    } else if (s.size() == 6 && s[0] == "argon2id") {
        unsigned char salt[crypto_pwhash_SALTBYTES], nonce[crypto_secretbox_NONCEBYTES];
        // 16 bytes of authenticator and the 64-byte secret key make 80 bytes, the 160 hex digits
        // of the last field.
        unsigned char box[crypto_secretbox_MACBYTES + crypto_sign_SECRETKEYBYTES];
        KdfLimits limits{};
        try {
            // These numbers come from the file and decide how much time and memory the derivation
            // takes, so they are bounded first. The memory bound is what --kdf sensitive writes,
            // the most this tool puts in a file.
            limits.ops = ParseNumber(s[1], crypto_pwhash_OPSLIMIT_MAX, "opslimit");
            limits.mem = ParseNumber(s[2], crypto_pwhash_MEMLIMIT_SENSITIVE, "memlimit");
        } catch (const ToolError& e) {
            // Thrown anew so that a bad number in the file counts as bad input and the message
            // names the file.
            throw ToolError(kExitInput, path + ": " + e.what());
        }
        // crypto_pwhash refuses limits below these minimums; testing them here leaves lack of
        // memory as the likely cause when DeriveKey fails.
        if (limits.ops < crypto_pwhash_OPSLIMIT_MIN || limits.mem < crypto_pwhash_MEMLIMIT_MIN ||
            !AuthUnhex(s[3], salt, sizeof salt) || !AuthUnhex(s[4], nonce, sizeof nonce) || !AuthUnhex(s[5], box, sizeof box))
            throw ToolError(kExitInput, path + ": the encrypted secret key is malformed");
        SecretString passphrase;
        // No second prompt: a mistyped passphrase shows itself when the box does not open.
        ReadPassphrase(passphraseFd, ("Passphrase for " + path + ": ").c_str(), false, &passphrase);
        Wiped boxKey;
        if (!DeriveKey(passphrase, salt, limits, boxKey.bytes))
            throw ToolError(kExitFailed, "cannot derive the key of " + path + " (out of memory?)");
        // The box is authenticated, so a wrong key is an error and does not yield a garbage secret
        // key. A salt, nonce or box that was altered ends here as well.
        if (crypto_secretbox_open_easy(pKey->sk, box, sizeof box, nonce, boxKey.bytes) != 0)
            throw ToolError(kExitKey, path + ": wrong passphrase");
    } else {
        throw ToolError(kExitInput, path + ": line 3 is neither \"argon2id ...\" nor \"plain <secret>\"");
    }
    // The public key made again from the secret seed, not the copy that the
    // secret key carries, must be the one the file names.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    SigningKey again;
    Wiped seed;
    // libsodium's secret key is the 32-byte seed followed by a copy of the public key, so the seed
    // alone is enough to make the pair again.
    crypto_sign_ed25519_sk_to_seed(seed.bytes, pKey->sk);
    crypto_sign_seed_keypair(pk, again.sk, seed.bytes);
    if (sodium_memcmp(pk, pKey->pub.pk, sizeof pk) != 0 || sodium_memcmp(again.sk, pKey->sk, sizeof again.sk) != 0)
        throw ToolError(kExitInput, path + ": the secret key does not belong to the public key it names");
}

namespace {

// The text of a secret key file for key: encrypted under passphrase with
// the limits, or in the clear when there is none.
std::string SecretKeyText(const SigningKey& key, const SecretString* passphrase, const KdfLimits& limits) {
    std::string text = std::string(kSecretHeader) + "\nkey " + key.pub.keyId + " " + AuthHex(key.pub.pk, sizeof key.pub.pk) + "\n";
    // A null pointer, not an empty passphrase, selects the clear form; limits is then unused.
    if (!passphrase) return text + "plain " + AuthHex(key.sk, sizeof key.sk) + "\n";
    unsigned char salt[crypto_pwhash_SALTBYTES], nonce[crypto_secretbox_NONCEBYTES];
    unsigned char box[crypto_secretbox_MACBYTES + crypto_sign_SECRETKEYBYTES];
    // Salt and nonce are drawn afresh for each file, so the same key under the same passphrase
    // still gives a different box.
    randombytes_buf(salt, sizeof salt);
    randombytes_buf(nonce, sizeof nonce);
    Wiped boxKey;
    if (!DeriveKey(*passphrase, salt, limits, boxKey.bytes))
        throw ToolError(kExitFailed, "cannot derive a key from the passphrase (out of memory?)");
    crypto_secretbox_easy(box, key.sk, sizeof key.sk, nonce, boxKey.bytes);
    return text + "argon2id " + std::to_string(limits.ops) + " " + std::to_string(limits.mem) + " " +
           AuthHex(salt, sizeof salt) + " " + AuthHex(nonce, sizeof nonce) + " " + AuthHex(box, sizeof box) + "\n";
}

// Gives -1 when the option is absent, which the passphrase readers take to mean the terminal. The
// bound, 1048576, keeps the cast to int exact.
int DescriptorOption(const ParsedArgs& a, const char* name) {
    return a.Has(name) ? static_cast<int>(ParseNumber(a.Need(name), 1 << 20, name)) : -1;
}

}  // namespace

int KeygenVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {{"--passphrase-fd", "--kdf"}, {}, {"--unencrypted"}});
    if (a.positional.size() != 1) throw ToolError(kExitUsage, "keygen needs one NAME");
    if (a.Flag("--unencrypted") && a.Has("--passphrase-fd"))
        throw ToolError(kExitUsage, "--unencrypted and --passphrase-fd exclude each other");
    // "k1", "k1.key" and "k1.pub" all name the pair k1.key and k1.pub.
    std::string name = a.positional[0];
    // The strict size test leaves a bare ".key" whole, which then names .key.key and .key.pub.
    for (const char* suffix : {".key", ".pub"})
        if (name.size() > 4 && name.compare(name.size() - 4, 4, suffix) == 0) name.resize(name.size() - 4);
    // Tested after the suffix is cut, so "keys/.key", by now "keys/", is refused just as "keys/"
    // is.
    if (name.empty() || name.back() == '/') throw ToolError(kExitUsage, "keygen: \"" + a.positional[0] + "\" names no file");
    KdfLimits limits = LimitsNamed(a.Get("--kdf", "moderate"));
    int fd = DescriptorOption(a, "--passphrase-fd");
    std::string secretPath = name + ".key", publicPath = name + ".pub";
    // Looked up before the key is made, so that no passphrase is typed in vain.
    if (access(secretPath.c_str(), F_OK) == 0) throw ToolError(kExitExists, secretPath + " exists already");
    if (access(publicPath.c_str(), F_OK) == 0) throw ToolError(kExitExists, publicPath + " exists already");

    SigningKey key;
    crypto_sign_keypair(key.pub.pk, key.sk);
    key.pub.keyId = KeyIdOf(key.pub.pk);
    SecretString passphrase;
    if (!a.Flag("--unencrypted")) ReadNewPassphrase(fd, &passphrase);
    std::string secretText = SecretKeyText(key, a.Flag("--unencrypted") ? nullptr : &passphrase, limits);
    // The secret file goes first; if the public one then fails, the handler removes it, since a
    // lone .key would make the next run stop at "exists already".
    WriteNewFile(secretPath, secretText, 0600);
    sodium_memzero(secretText.data(), secretText.size());
    try {
        WriteNewFile(publicPath, PublicKeyFileText(key.pub), 0644);
    } catch (...) {
        unlink(secretPath.c_str());
        // Thrown on unchanged, so main still sees the original type and status.
        throw;
    }
    printf("%s\n", key.pub.keyId.c_str());
    return kExitOk;
}

// The key file stays untouched until ReplaceFile, so a wrong old passphrase or a refused new one
// leaves it as it was.
int PassphraseVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {{"--passphrase-fd", "--new-passphrase-fd", "--kdf"}, {}, {"--unencrypted"}});
    if (a.positional.size() != 1) throw ToolError(kExitUsage, "passphrase needs one NAME.key");
    if (a.Flag("--unencrypted") && a.Has("--new-passphrase-fd"))
        throw ToolError(kExitUsage, "--unencrypted and --new-passphrase-fd exclude each other");
    const std::string& path = a.positional[0];
    if (path == "-") throw ToolError(kExitUsage, "passphrase changes a key file in place, not standard input");
    // The old limits are not carried over: without --kdf, a file made with sensitive is written
    // again with moderate.
    KdfLimits limits = LimitsNamed(a.Get("--kdf", "moderate"));
    int oldFd = DescriptorOption(a, "--passphrase-fd"), newFd = DescriptorOption(a, "--new-passphrase-fd");
    // A descriptor is read to its end for one passphrase, which leaves nothing for a second. Two
    // absent options, both -1, are fine: the terminal is asked for each in turn.
    if (oldFd >= 0 && oldFd == newFd) throw ToolError(kExitUsage, "the old and the new passphrase from one descriptor");

    SigningKey key;
    ReadSecretKeyFile(path, oldFd, &key);
    SecretString passphrase;
    if (!a.Flag("--unencrypted")) ReadNewPassphrase(newFd, &passphrase);
    std::string secretText = SecretKeyText(key, a.Flag("--unencrypted") ? nullptr : &passphrase, limits);
    ReplaceFile(path, secretText, 0600);
    sodium_memzero(secretText.data(), secretText.size());
    printf("%s\n", key.pub.keyId.c_str());
    return kExitOk;
}

}  // namespace naospatch
