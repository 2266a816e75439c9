// The keys that sign: a secret key file of naos-patch, or an Ed25519 key on
// a PKCS#11 token named by a URI ("pkcs11:token=release;object=k1"). Both
// sign the same way, and every signature is checked against the key's
// public half before it is used.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/signing.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/key_file.h"

namespace naospatch {

class Signer {
public:
    virtual ~Signer() = default;
    virtual const PublicKey& Public() const = 0;
    // What the key is, for messages ("maker.key", `key "k1" on token "release"`).
    virtual std::string Name() const = 0;
    // The Ed25519 signature of bytes, checked with Public(): ToolError when
    // the key cannot sign or its signature does not verify.
    AuthSignatureBytes Sign(std::string_view bytes);

private:
    virtual AuthSignatureBytes Make(std::string_view bytes) = 0;
};

// Where the secrets and the token's module come from.
struct KeyOptions {
    int passphraseFd = -1;   // a key file's passphrase (-1: the terminal)
    int pinFd = -1;          // a token's PIN (-1: the terminal, or the reader's PIN pad)
    std::string module;      // a module to load instead of p11-kit's configured ones
};

// The options a verb that takes a key accepts, and their values in a.
inline constexpr const char* kKeyOptions[] = {"--passphrase-fd", "--pin-fd", "--module"};
// ToolError(kExitUsage) for an option of the other kind of key (a PIN for
// a key file, a passphrase for a token).
KeyOptions KeyOptionsOf(const ParsedArgs& a, const std::string& key);

// Opens the key (a file, asking for its passphrase; a token, logging in).
std::unique_ptr<Signer> OpenSigner(const std::string& key, const KeyOptions& options);

// The public half of a key: a public or secret key file (no passphrase
// needed), or a token's public key object (no PIN needed).
PublicKey PublicKeyOf(const std::string& key, const KeyOptions& options);

// "naos-patch pubkey KEY OUTFILE".
int PubkeyVerb(const std::vector<std::string>& args);
extern const char kPubkeyHelp[];

}  // namespace naospatch
