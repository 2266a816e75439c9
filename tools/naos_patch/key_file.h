// The key files of naos-patch and the keygen verb.
//
// Public key file (mode 0644), two lines:
//     naos-patch-public-key 1
//     key <keyid> <public>
// Secret key file (mode 0600), three lines:
//     naos-patch-secret-key 1
//     key <keyid> <public>
//     argon2id <opslimit> <memlimit> <salt> <nonce> <box>
//   or, made with --unencrypted only,
//     plain <secret>
// <keyid> is the key id of the trust store (16 hex digits), <public> the
// Ed25519 public key (64 hex digits), <secret> libsodium's 64-byte secret
// key (128 hex digits). The encrypted form keeps the secret key in a
// crypto_secretbox (XSalsa20-Poly1305, <nonce> 48 hex digits, <box> 160)
// under a key derived from the passphrase with crypto_pwhash (Argon2id,
// <salt> 32 hex digits, the limits in decimal). Lower-case hex, LF only,
// one space between fields, nothing else.
#pragma once

#include <sodium.h>

#include "auth/key_id.h"

#include <string>
#include <vector>

namespace naospatch {

// An Ed25519 public key with its id.
struct PublicKey {
    std::string keyId;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES] = {};
};

// A usable signing key; the secret half is wiped when it goes.
class SigningKey {
public:
    SigningKey() = default;
    ~SigningKey() { sodium_memzero(sk, sizeof sk); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    PublicKey pub;
    unsigned char sk[crypto_sign_SECRETKEYBYTES] = {};
};

// The key id of a public key (the trust store's, from auth/key_id.h).
std::string KeyIdOf(const unsigned char* pk);

// Reads a public key file; ToolError(kExitInput) names the file and what
// is wrong with it.
PublicKey ReadPublicKeyFile(const std::string& path);

// The public key that a public or a secret key file names (a secret key
// file's public half needs no passphrase).
PublicKey ReadKeyFilePublicHalf(const std::string& path);

// The bytes of the public key file of key.
std::string PublicKeyFileText(const PublicKey& key);

// The key as the appliance's code takes it.
AuthPublicKey ToAuthKey(const PublicKey& key);

// Reads a secret key file, asking for its passphrase when it is encrypted
// (from passphraseFd, or the terminal when it is -1). A wrong passphrase
// is ToolError(kExitKey).
void ReadSecretKeyFile(const std::string& path, int passphraseFd, SigningKey* pKey);

// "naos-patch keygen [options] NAME".
int KeygenVerb(const std::vector<std::string>& args);
extern const char kKeygenHelp[];

// "naos-patch passphrase [options] NAME.key": a new passphrase for a key.
int PassphraseVerb(const std::vector<std::string>& args);
extern const char kPassphraseHelp[];

}  // namespace naospatch
