#include "tools/naos_patch/sign.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/fields.h"
#include "auth/signature_file.h"
#include "auth/signing.h"
#include "auth/trust_store.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/files.h"
#include "tools/naos_patch/key_file.h"
#include "tools/naos_patch/manifest_build.h"

namespace naospatch {

const char kSignHelp[] =
    "usage: naos-patch sign PATCHDIR --key NAME.key [--passphrase-fd N]\n"
    "Signs PATCHDIR/patch.manifest and adds the signature to PATCHDIR/patch.sig\n"
    "(replacing an earlier one by the same key). The directory must still match\n"
    "its manifest. Several signers sign one after another.\n";
const char kManifestHelp[] =
    "usage: naos-patch manifest PATCHDIR [OUTFILE|-]\n"
    "Writes the exact bytes of PATCHDIR/patch.manifest to OUTFILE (a new file) or\n"
    "to standard output, to be signed elsewhere (Ed25519, detached); attach adds\n"
    "the signature.\n";
const char kAttachHelp[] =
    "usage: naos-patch attach PATCHDIR --public NAME.pub --signature FILE|-\n"
    "Adds a signature made elsewhere (FILE or standard input: 64 bytes, or 128\n"
    "hex digits and an optional newline) after checking it against the manifest\n"
    "and the key.\n";
const char kTrustHelp[] =
    "usage: naos-patch trust OUTFILE|- --threshold K --key NAME.pub... [--revoke KEYID|NAME.pub]...\n"
    "Writes a trust store (trust.conf of updater(8)) for a system image: the keys,\n"
    "the threshold K (1 to 32) of distinct keys that must sign, the revoked key\n"
    "ids. OUTFILE must not exist; - writes to standard output.\n";

namespace {

std::string PatchDirOf(const ParsedArgs& a, const char* verb) {
    if (a.positional.size() != 1) throw ToolError(kExitUsage, std::string(verb) + " needs one PATCHDIR");
    std::string dir = a.positional[0];
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The signatures the patch holds so far (none without a signature file).
std::vector<AUTH_SIGNATURE> ReadSignatures(const std::string& dir) {
    std::string path = dir + "/" + AUTH_SIGNATURE_FILE;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    std::vector<AUTH_SIGNATURE> sigs;
    std::string why;
    if (!AuthParseSignatures(ReadSmallFile(path, AUTH_SIGNATURE_MAX_BYTES), &sigs, &why))
        throw ToolError(kExitInput, path + ": " + why);
    return sigs;
}

// Adds sig (an earlier one by the same key is replaced) and writes the
// signature file atomically.
void AddSignature(const std::string& dir, const AUTH_SIGNATURE& sig) {
    std::vector<AUTH_SIGNATURE> sigs = ReadSignatures(dir);
    std::erase_if(sigs, [&](const AUTH_SIGNATURE& s) { return s.keyId == sig.keyId; });
    sigs.push_back(sig);
    std::string text, why;
    if (!AuthWriteSignatures(sigs, &text, &why)) throw ToolError(kExitInput, std::string(AUTH_SIGNATURE_FILE) + ": " + why);
    ReplaceFile(dir + "/" + AUTH_SIGNATURE_FILE, text, 0644);
}

AuthPublicKey ToAuth(const PublicKey& key) {
    AuthPublicKey pk{};
    std::copy(std::begin(key.pk), std::end(key.pk), pk.begin());
    return pk;
}

int PassphraseFd(const ParsedArgs& a) {
    return a.Has("--passphrase-fd") ? static_cast<int>(ParseNumber(a.Need("--passphrase-fd"), 1 << 20, "--passphrase-fd")) : -1;
}

}  // namespace

int SignVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {{"--key", "--passphrase-fd"}, {}, {}});
    std::string dir = PatchDirOf(a, "sign");
    std::string text;
    AUTH_MANIFEST manifest = ReadManifest(dir, &text);
    // A signature vouches for the files: the directory must still be what
    // the manifest lists.
    CheckDirectoryMatches(dir, manifest);
    SigningKey key;
    ReadSecretKeyFile(a.Need("--key"), PassphraseFd(a), &key);
    std::array<uint8_t, AUTH_SECRET_KEY_BYTES> secret{};
    std::copy(std::begin(key.sk), std::end(key.sk), secret.begin());
    AUTH_SIGNATURE sig;
    bool signedOk = AuthSign(text, secret, &sig);
    sodium_memzero(secret.data(), secret.size());
    if (!signedOk) throw ToolError(kExitFailed, "cannot sign with " + a.Need("--key"));
    AddSignature(dir, sig);
    printf("%s signed by %s\n", dir.c_str(), sig.keyId.c_str());
    return kExitOk;
}

int ManifestVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {});
    if (a.positional.size() != 1 && a.positional.size() != 2)
        throw ToolError(kExitUsage, "manifest needs one PATCHDIR and at most one OUTFILE");
    std::string output = a.positional.size() == 2 ? a.positional[1] : "-";
    a.positional.resize(1);
    std::string text;
    ReadManifest(PatchDirOf(a, "manifest"), &text);
    WriteOutput(output, text, 0644);
    return kExitOk;
}

int AttachVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {{"--public", "--signature"}, {}, {}});
    std::string dir = PatchDirOf(a, "attach");
    std::string text;
    ReadManifest(dir, &text);
    PublicKey key = ReadPublicKeyFile(a.Need("--public"));
    const std::string& sigPath = a.Need("--signature");
    std::string raw = ReadSmallFile(sigPath, 1024);
    AUTH_SIGNATURE sig;
    sig.keyId = key.keyId;
    if (raw.size() == AUTH_SIGNATURE_BYTES) {
        std::copy(raw.begin(), raw.end(), sig.signature.begin());
    } else {
        if (!raw.empty() && raw.back() == '\n') raw.pop_back();
        if (!AuthUnhex(raw, sig.signature.data(), sig.signature.size()))
            throw ToolError(kExitInput, sigPath + ": not a signature (64 bytes, or 128 lower-case hex digits)");
    }
    if (!AuthCheckSignature(text, sig.signature, ToAuth(key)))
        throw ToolError(kExitKey, sigPath + ": the signature does not verify with key " + key.keyId +
                                      " over " + dir + "/" + AUTH_MANIFEST_FILE + "; not added");
    AddSignature(dir, sig);
    printf("%s signed by %s\n", dir.c_str(), sig.keyId.c_str());
    return kExitOk;
}

int TrustVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {{"--threshold"}, {"--key", "--revoke"}, {}});
    if (a.positional.size() != 1) throw ToolError(kExitUsage, "trust needs one OUTFILE");
    AUTH_TRUST_STORE store;
    store.threshold = static_cast<unsigned>(ParseNumber(a.Need("--threshold"), 1, AUTH_TRUST_MAX_THRESHOLD, "--threshold"));
    if (a.All("--key").empty()) throw ToolError(kExitUsage, "trust needs at least one --key");
    for (const std::string& path : a.All("--key")) {
        PublicKey key = ReadPublicKeyFile(path);
        for (const auto& k : store.keys)
            if (k.keyId == key.keyId) throw ToolError(kExitUsage, path + ": key " + key.keyId + " is given twice");
        store.keys.push_back({key.keyId, ToAuth(key)});
    }
    for (const std::string& revoked : a.All("--revoke")) {
        bool isId = revoked.size() == AUTH_KEY_ID_DIGITS &&
                    std::all_of(revoked.begin(), revoked.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        std::string id = isId ? revoked : ReadPublicKeyFile(revoked).keyId;
        if (std::find(store.revoked.begin(), store.revoked.end(), id) != store.revoked.end())
            throw ToolError(kExitUsage, "--revoke: key " + id + " is given twice");
        store.revoked.push_back(id);
    }
    std::string text, why;
    if (!AuthWriteTrustStore(store, &text, &why)) throw ToolError(kExitUsage, "the trust store would be refused: " + why);
    WriteOutput(a.positional[0], text, 0644);
    return kExitOk;
}

}  // namespace naospatch
