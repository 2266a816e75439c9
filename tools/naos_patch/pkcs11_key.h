// Ed25519 keys on PKCS#11 tokens (smart cards, HSMs, SoftHSM2), reached
// through p11-kit: its configured modules (p11_kit_modules_load_and_-
// initialize), or one module library named by the URI's module-path or
// the --module option. The token is found by the URI's library, slot and
// token attributes, the key by its label and id; signing is CKM_EDDSA
// over the message itself (pure Ed25519, as libsodium's).
#pragma once

#include <memory>

#include "tools/naos_patch/pkcs11_uri.h"
#include "tools/naos_patch/signer.h"

namespace naospatch {

// Logs in to the one token the URI names (PIN from options.pinFd, or the
// terminal; none on a reader with its own PIN pad) and opens its one
// private key the URI names. ToolError(kExitKey) for no or several tokens
// or keys, a key that is not Ed25519, a wrong or locked PIN;
// ToolError(kExitInput) for a module that cannot be loaded.
std::unique_ptr<Signer> OpenTokenSigner(const Pkcs11Uri& uri, const KeyOptions& options);

// The public key object the URI names, read without logging in.
PublicKey ReadTokenPublicKey(const Pkcs11Uri& uri, const KeyOptions& options);

}  // namespace naospatch
