/*
 * Puts secret keys in files and keys on PKCS#11 tokens behind one signing interface, chosen by
 * whether the key argument is a pkcs11: URI. Callers first turn the command line into KeyOptions,
 * then open a signer or read just the public key. Signing goes through a shared step that lets the
 * concrete signer make the signature and verifies it before handing it out.
 */
#include "tools/naos_patch/signer.h"

#include <cstdio>

#include "tools/naos_patch/files.h"
#include "tools/naos_patch/pkcs11_key.h"
#include "tools/naos_patch/pkcs11_uri.h"

namespace naospatch {

const char kPubkeyHelp[] =
    "usage: naos-patch pubkey KEY OUTFILE [--module LIBRARY]\n"
    "Writes the public key file (as keygen writes it) of KEY: a secret or public\n"
    "key file, or a key on a token (pkcs11:token=NAME;object=LABEL), read without\n"
    "its passphrase or PIN. OUTFILE must not exist; - writes to standard output.\n"
    "Prints the key id.\n";

namespace {

// A secret key file of naos-patch.
class FileSigner : public Signer {
public:
    // The secret key is read on construction, so a wrong passphrase or unreadable file shows up
    // when the signer is opened, not at the first signature.
    FileSigner(const std::string& path, int passphraseFd) : path_(path) { ReadSecretKeyFile(path, passphraseFd, &key_); }
    const PublicKey& Public() const override { return key_.pub; }
    std::string Name() const override { return path_; }

private:
    AuthSignatureBytes Make(std::string_view bytes) override {
        std::array<uint8_t, AUTH_SECRET_KEY_BYTES> secret{};
        std::copy(std::begin(key_.sk), std::end(key_.sk), secret.begin());
        AUTH_SIGNATURE sig;
        bool made = AuthSign(bytes, secret, &sig);
        // Wiped before the result is looked at, so the failure path leaves no copy on the stack
        // either; sodium_memzero is not optimised away as a plain memset could be.
        sodium_memzero(secret.data(), secret.size());
        if (!made) throw ToolError(kExitFailed, "cannot sign with " + path_);
        return sig.signature;
    }

    std::string path_;
    SigningKey key_;
};

}  // namespace

// Checks against the public key that Public() reports, which catches a secret and public half that
// do not belong together before the signature reaches a file.
AuthSignatureBytes Signer::Sign(std::string_view bytes) {
    AuthSignatureBytes sig = Make(bytes);
    if (!AuthCheckSignature(bytes, sig, ToAuthKey(Public())))
        throw ToolError(kExitKey, "the signature made by " + Name() + " does not verify with its public key " +
                                      Public().keyId + "; not used");
    return sig;
}

KeyOptions KeyOptionsOf(const ParsedArgs& a, const std::string& key) {
    KeyOptions options;
    bool token = IsPkcs11Uri(key);
    // Descriptor numbers above 1048576 (1 << 20) are refused, which also keeps the cast to int in
    // range.
    auto fd = [&a](const char* name) { return static_cast<int>(ParseNumber(a.Need(name), 1 << 20, name)); };
    if (a.Has("--passphrase-fd")) {
        if (token) throw ToolError(kExitUsage, "--passphrase-fd is for a key file; a key on a token takes --pin-fd");
        options.passphraseFd = fd("--passphrase-fd");
    }
    if (a.Has("--pin-fd")) {
        if (!token) throw ToolError(kExitUsage, "--pin-fd is for a key on a token (a pkcs11: URI); a key file takes --passphrase-fd");
        options.pinFd = fd("--pin-fd");
    }
    if (a.Has("--module")) {
        if (!token) throw ToolError(kExitUsage, "--module is for a key on a token (a pkcs11: URI)");
        options.module = a.Need("--module");
    }
    return options;
}

std::unique_ptr<Signer> OpenSigner(const std::string& key, const KeyOptions& options) {
    if (IsPkcs11Uri(key)) return OpenTokenSigner(ParsePkcs11Uri(key), options);
    return std::make_unique<FileSigner>(key, options.passphraseFd);
}

// Takes a separate route from OpenSigner because no secret is needed: the token or key file is
// asked only for its public part.
PublicKey PublicKeyOf(const std::string& key, const KeyOptions& options) {
    if (IsPkcs11Uri(key)) return ReadTokenPublicKey(ParsePkcs11Uri(key), options);
    return ReadKeyFilePublicHalf(key);
}

int PubkeyVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {{"--module"}, {}, {}});
    if (a.positional.size() != 2) throw ToolError(kExitUsage, "pubkey needs a KEY and an OUTFILE");
    const std::string &key = a.positional[0], &out = a.positional[1];
    PublicKey pub = PublicKeyOf(key, KeyOptionsOf(a, key));
    WriteOutput(out, PublicKeyFileText(pub), 0644);
    // With "-" the key file itself goes to standard output, so the id is left out to keep that
    // output a valid key file.
    if (out != "-") printf("%s\n", pub.keyId.c_str());
    return kExitOk;
}

}  // namespace naospatch
