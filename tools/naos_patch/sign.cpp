/*
 * Implements four command verbs around a patch manifest: signing it, exporting its bytes,
 * attaching a signature made elsewhere, and writing a trust store. Signatures are made and checked
 * over the manifest text exactly as read, while the parsed manifest serves the checks and
 * messages. Signing a directory and attaching to one both pass the root archive's trust check
 * first and end in the same read, replace and rewrite of the signature file. Signing a bare
 * manifest touches no patch and emits one signature line, which attach can read back. Failures are
 * thrown as ToolError with an exit code, so a verb that returns has succeeded.
 */
#include "tools/naos_patch/sign.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/fields.h"
#include "auth/rollback_floor.h"
#include "auth/signature_file.h"
#include "auth/signing.h"
#include "auth/trust_store.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/files.h"
#include "tools/naos_patch/key_file.h"
#include "tools/naos_patch/manifest_build.h"
#include "tools/naos_patch/root_archive.h"
#include "tools/naos_patch/signer.h"

namespace naospatch {

const char kSignHelp[] =
    "usage: naos-patch sign PATCHDIR --key KEY [--passphrase-fd N | --pin-fd N] [--module LIBRARY]\n"
    "         [--allow-no-trust-store]\n"
    "       naos-patch sign MANIFEST --key KEY [...] [--output FILE]\n"
    "Signs PATCHDIR/patch.manifest and adds the signature to PATCHDIR/patch.sig\n"
    "(replacing an earlier one by the same key). The directory must still match\n"
    "its manifest, and its root archive must hold a usable trust store\n"
    "(etc.defaults/updater/trust.conf; its absence is accepted with\n"
    "--allow-no-trust-store) with its minimum rollback floor beside it\n"
    "(etc.defaults/updater/rollback.minimum, at most the patch's counter).\n"
    "Several signers sign one after another. KEY is a secret key file\n"
    "(passphrase from the terminal or descriptor N) or a key on a\n"
    "PKCS#11 token, pkcs11:token=NAME;object=LABEL (PIN from the terminal or\n"
    "descriptor N). A MANIFEST file (from naos-patch manifest, carried to the\n"
    "signing machine; - for standard input) is signed alone: its signature line\n"
    "goes to FILE (a new file) or standard output (-, the default), for attach\n"
    "beside the patch.\n";
const char kManifestHelp[] =
    "usage: naos-patch manifest PATCHDIR [OUTFILE|-]\n"
    "Writes the exact bytes of PATCHDIR/patch.manifest to OUTFILE (a new file) or\n"
    "to standard output, to be signed elsewhere (Ed25519, detached); attach adds\n"
    "the signature.\n";
const char kAttachHelp[] =
    "usage: naos-patch attach PATCHDIR --public NAME.pub --signature FILE|- [--allow-no-trust-store]\n"
    "Adds a signature made elsewhere (FILE or standard input: the line that sign\n"
    "writes for a bare manifest, 64 bytes, or 128 hex digits and an optional\n"
    "newline) after checking it against the manifest and the key, and the root\n"
    "archive's trust store as sign does.\n";
const char kTrustHelp[] =
    "usage: naos-patch trust OUTFILE|- --threshold K --key NAME.pub... [--revoke KEYID|NAME.pub]...\n"
    "Writes a trust store (trust.conf of updater(8)) for a system image: the keys,\n"
    "the threshold K (1 to 32) of distinct keys that must sign, the revoked key\n"
    "ids. OUTFILE must not exist; - writes to standard output.\n";

namespace {

// The verb's name goes only into the usage error. Trailing slashes are cut so that joined paths
// and messages read cleanly: "p//" becomes "p", while "/" alone stays because the loop stops at
// one character.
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
    // Only a missing file means no signatures yet. Since lstat does not follow links, a dangling
    // link does not count as missing, and any other lstat error also falls through to the read
    // below.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    std::vector<AUTH_SIGNATURE> sigs;
    std::string why;
    // A signature file that does not parse stops the verb here, so AddSignature never overwrites
    // it with a list that has lost the earlier signers.
    if (!AuthParseSignatures(ReadSmallFile(path, AUTH_SIGNATURE_MAX_BYTES), &sigs, &why))
        throw ToolError(kExitInput, path + ": " + why);
    return sigs;
}

// Adds sig (an earlier one by the same key is replaced) and writes the
// signature file atomically.
void AddSignature(const std::string& dir, const AUTH_SIGNATURE& sig) {
    std::vector<AUTH_SIGNATURE> sigs = ReadSignatures(dir);
    // Matching is by key id alone, so signing again with the same key leaves one entry for it,
    // moved to the end, and the other signers' entries keep their order.
    std::erase_if(sigs, [&](const AUTH_SIGNATURE& s) { return s.keyId == sig.keyId; });
    sigs.push_back(sig);
    std::string text, why;
    // The complete text is built before the file is touched; if the writer refuses the list, the
    // old signature file stays as it was.
    if (!AuthWriteSignatures(sigs, &text, &why)) throw ToolError(kExitInput, std::string(AUTH_SIGNATURE_FILE) + ": " + why);
    ReplaceFile(dir + "/" + AUTH_SIGNATURE_FILE, text, 0644);
}

// One line of a signature file, "sig <keyid> <signature>\n": what sign
// writes for a bare manifest, in the signature file's own spelling.
std::string SignatureLine(const AUTH_SIGNATURE& sig) {
    std::string text, why;
    if (!AuthWriteSignatures({sig}, &text, &why)) throw ToolError(kExitFailed, "cannot write the signature: " + why);
    // The writer puts a header line before the signatures. Cutting after the first newline drops
    // it and leaves the single "sig" line, its own newline included.
    return text.substr(text.find('\n') + 1);
}

// A signature line read back with the signature file's parser; false when
// text is not one line of that form.
bool ParseSignatureLine(const std::string& text, AUTH_SIGNATURE* pSig) {
    std::vector<AUTH_SIGNATURE> sigs;
    std::string why;
    // A missing final newline is tolerated, as when a line was pasted by hand. Empty text stays
    // empty and fails the prefix test below.
    std::string line = text.empty() || text.back() == '\n' ? text : text + "\n";
    // The prefix and the count of exactly one newline keep out a whole signature file and several
    // joined lines. A false return leaves *pSig untouched, so the caller can try the other forms
    // on the same bytes.
    if (line.rfind("sig ", 0) != 0 || std::count(line.begin(), line.end(), '\n') != 1) return false;
    // The file parser expects a header, so one is put in front of the line; this way the line form
    // has no second parser that could drift from the file's.
    if (!AuthParseSignatures("naos-patch-signatures 1\n" + line, &sigs, &why) || sigs.size() != 1) return false;
    *pSig = sigs[0];
    return true;
}

// sign MANIFEST: the manifest's signature line, made on a machine that need
// not hold the patch. Only a manifest is signed, so that the key never
// vouches for bytes of another meaning.
int SignManifestFile(const std::string& path, const std::string& key, const KeyOptions& options,
                     const std::string& output) {
    std::string text = ReadSmallFile(path, AUTH_MANIFEST_MAX_BYTES);
    const std::string shown = path == "-" ? "standard input" : path;
    AUTH_MANIFEST manifest;
    std::string why;
    if (!AuthParseManifest(text, &manifest, &why))
        throw ToolError(kExitInput, shown + ": not a patch manifest (" + why + "); nothing signed");
    // The signer sees what the signature vouches for before the key opens.
    fprintf(stderr, "naos-patch sign: %s holds the manifest of model %s, version %s, build %s, counter %llu, %zu files\n",
            shown.c_str(), manifest.unique.c_str(), manifest.version.c_str(), manifest.build.c_str(),
            static_cast<unsigned long long>(manifest.counter), manifest.files.size());
    std::unique_ptr<Signer> signer = OpenSigner(key, options);
    // The bytes signed are the text as read, not a rewritten form of the parsed manifest, because
    // a verifier checks the signature against those same bytes.
    std::string line = SignatureLine({signer->Public().keyId, signer->Sign(text)});
    WriteOutput(output, line, 0644);
    // With "-" standard output carries the signature line itself, so a status message there would
    // spoil it for attach.
    if (output != "-") printf("%s signed by %s into %s\n", shown.c_str(), signer->Public().keyId.c_str(), output.c_str());
    return kExitOk;
}

// A signed patch installs a system that goes on authenticating patches
// only if its root carries a trust store the updater will use, with the
// minimum rollback floor that goes with it: one that would make it fail
// closed is always refused, no store only when the maker says so. A
// minimum above the patch's counter would make the new system refuse this
// very patch.
void CheckRootTrust(const std::string& dir, bool allowNone, uint64_t counter) {
    std::string archive = dir + "/hda1.tgz";
    struct stat st {};
    // Only absence skips the checks. An archive that exists but cannot be examined goes on to
    // FindRootTrustStore.
    if (lstat(archive.c_str(), &st) != 0 && errno == ENOENT) return;   // the root is not replaced
    RootTrustStore store = FindRootTrustStore(archive);
    // The + 1 steps over the first character of the constant, so the message shows the path
    // without it.
    const std::string where = archive + ": " + (AUTH_TRUST_FILE + 1);
    if (!store.present && !allowNone)
        throw ToolError(kExitInput, where + " is missing: the installed system would authenticate no later patch"
                                            " (--allow-no-trust-store signs it all the same)");
    // The flag is not consulted here: --allow-no-trust-store excuses a missing store, never one
    // that is present with a problem.
    if (store.present && !store.problem.empty())
        throw ToolError(kExitInput, where + " would not be used by the installed system, which then refuses every patch: " +
                                        store.problem);
    // Without a store the rollback minimum is not examined either. Past this point a usable store
    // is present.
    if (!store.present) return;
    const std::string floor = archive + ": " + (AUTH_FLOOR_MINIMUM_FILE + 1);
    if (!store.minimum)
        throw ToolError(kExitInput, floor + " (the minimum rollback floor beside the trust store, the decimal counter and LF)"
                                            " would not be used by the installed system, which then refuses every patch: " +
                                        store.minimumProblem);
    // Reached only once the minimum is known to exist, so the dereference holds. Equality passes:
    // with a counter of 7, a minimum of 7 is accepted and 8 is refused.
    if (*store.minimum > counter)
        throw ToolError(kExitInput, floor + " holds " + std::to_string(*store.minimum) + ", above the patch's counter " +
                                        std::to_string(counter) + ": the installed system would refuse this very patch");
}

}  // namespace

int SignVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {{"--key", "--passphrase-fd", "--pin-fd", "--module", "--output"}, {}, {"--allow-no-trust-store"}});
    if (a.positional.size() != 1) throw ToolError(kExitUsage, "sign needs one PATCHDIR or MANIFEST");
    const std::string& key = a.Need("--key");
    // Options that do not fit the kind of key are refused here, before any manifest is read or key
    // opened.
    KeyOptions options = KeyOptionsOf(a, key);
    struct stat st {};
    // The argument's kind decides the mode. stat follows links, so a link to a manifest file
    // counts as a file; a path that does not exist is handled as a patch directory.
    if (a.positional[0] == "-" || (stat(a.positional[0].c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
        if (a.Flag("--allow-no-trust-store"))
            throw ToolError(kExitUsage, "--allow-no-trust-store is for a patch directory (a manifest alone has no root)");
        return SignManifestFile(a.positional[0], key, options, a.Get("--output", "-"));
    }
    // Refused rather than ignored, so nobody waits for a file that this mode would not write.
    if (a.Has("--output"))
        throw ToolError(kExitUsage, "--output is for a manifest file signed alone; a patch's signature goes into its " +
                                        std::string(AUTH_SIGNATURE_FILE));
    std::string dir = PatchDirOf(a, "sign");
    std::string text;
    // Fills text with the manifest's bytes for signing, and returns the parsed form for the
    // directory and counter checks.
    AUTH_MANIFEST manifest = ReadManifest(dir, &text);
    // A signature vouches for the files: the directory must still be what
    // the manifest lists.
    CheckDirectoryMatches(dir, manifest);
    CheckRootTrust(dir, a.Flag("--allow-no-trust-store"), manifest.counter);
    // The key is opened after all the checks on the patch, so no passphrase or PIN is spent on one
    // that would be refused.
    std::unique_ptr<Signer> signer = OpenSigner(key, options);
    AUTH_SIGNATURE sig{signer->Public().keyId, signer->Sign(text)};
    AddSignature(dir, sig);
    printf("%s signed by %s\n", dir.c_str(), sig.keyId.c_str());
    return kExitOk;
}

int ManifestVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {});
    if (a.positional.size() != 1 && a.positional.size() != 2)
        throw ToolError(kExitUsage, "manifest needs one PATCHDIR and at most one OUTFILE");
    std::string output = a.positional.size() == 2 ? a.positional[1] : "-";
    // PatchDirOf insists on exactly one positional argument, so OUTFILE, already copied to output,
    // is dropped first.
    a.positional.resize(1);
    std::string text;
    // The parsed result is discarded; only the raw text is wanted, since changing a single byte
    // would invalidate a signature made over it.
    ReadManifest(PatchDirOf(a, "manifest"), &text);
    WriteOutput(output, text, 0644);
    return kExitOk;
}

int AttachVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {{"--public", "--signature"}, {}, {"--allow-no-trust-store"}});
    std::string dir = PatchDirOf(a, "attach");
    std::string text;
    AUTH_MANIFEST manifest = ReadManifest(dir, &text);
    CheckRootTrust(dir, a.Flag("--allow-no-trust-store"), manifest.counter);
    PublicKey key = ReadPublicKeyFile(a.Need("--public"));
    const std::string& sigPath = a.Need("--signature");
    std::string raw = ReadSmallFile(sigPath, 1024);
    AUTH_SIGNATURE sig;
    // The three accepted forms are tried in turn: the line form first, then raw bytes by their
    // exact length, then hex. Hex of a 64-byte signature has 128 digits, so its length cannot be
    // mistaken for the raw form.
    if (ParseSignatureLine(raw, &sig)) {
        // Only the line form names its signer, so a mix-up of keys can be reported as such instead
        // of as a failed verification.
        if (sig.keyId != key.keyId)
            throw ToolError(kExitKey, sigPath + ": the signature is by key " + sig.keyId + ", " + a.Need("--public") +
                                          " is key " + key.keyId + "; not added");
    } else if (raw.size() == AUTH_SIGNATURE_BYTES) {
        std::copy(raw.begin(), raw.end(), sig.signature.begin());
    } else {
        // At most one newline is removed, and only for hex: in the raw form a last byte equal to a
        // newline belongs to the signature.
        if (!raw.empty() && raw.back() == '\n') raw.pop_back();
        if (!AuthUnhex(raw, sig.signature.data(), sig.signature.size()))
            throw ToolError(kExitInput, sigPath + ": not a signature (a line \"sig <keyid> <signature>\", 64 bytes, "
                                                  "or 128 lower-case hex digits)");
    }
    // The raw and hex forms carry no key id, so it comes from the public key file; for the line
    // form the two are already equal.
    sig.keyId = key.keyId;
    // Whatever its form, the signature must verify before the signature file is changed.
    if (!AuthCheckSignature(text, sig.signature, ToAuthKey(key)))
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
        // Keys are compared by id, not by path, so two copies of one public key file are caught.
        // The threshold counts distinct keys, and a repeat would make the list look longer than it
        // is.
        for (const auto& k : store.keys)
            if (k.keyId == key.keyId) throw ToolError(kExitUsage, path + ": key " + key.keyId + " is given twice");
        store.keys.push_back({key.keyId, ToAuthKey(key)});
    }
    for (const std::string& revoked : a.All("--revoke")) {
        // An argument of exactly the id length in lower-case hex is taken as a key id; anything
        // else, upper-case hex included, is opened as a public key file. A file whose bare name
        // looks like an id needs a path such as "./" before it.
        bool isId = revoked.size() == AUTH_KEY_ID_DIGITS &&
                    std::all_of(revoked.begin(), revoked.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        std::string id = isId ? revoked : ReadPublicKeyFile(revoked).keyId;
        // Compared after files are resolved to ids, so one key given both as an id and as a file
        // is still a duplicate.
        if (std::find(store.revoked.begin(), store.revoked.end(), id) != store.revoked.end())
            throw ToolError(kExitUsage, "--revoke: key " + id + " is given twice");
        store.revoked.push_back(id);
    }
    std::string text, why;
    // The store is validated while being turned into text, before any output is opened, so a
    // refused combination of keys, threshold and revocations leaves no file behind.
    if (!AuthWriteTrustStore(store, &text, &why)) throw ToolError(kExitUsage, "the trust store would be refused: " + why);
    WriteOutput(a.positional[0], text, 0644);
    return kExitOk;
}

}  // namespace naospatch
