// Signed patches for tests: key pairs, a "patch.manifest" listing every
// entry of a patch directory (subdirectories included) and a "patch.sig" signed
// with the given keys, and trust stores, all written with the system's own
// auth library. Plain paths: call it on a temporary directory of the test
// or inside the appliance (Appliance::RunFn).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auth/manifest.h"
#include "auth/signing.h"
#include "auth/trust_store.h"

namespace testsupport {

struct TestKey {
    AUTH_KEY_PAIR pair;
    std::string id;
};

TestKey NewTestKey();

struct SignOptions {
    std::vector<const TestKey*> signers = {};
    uint64_t counter = 1;
    std::string unique = {};   // empty: the sample system's model
    std::string version = "7.2";
    std::string build = "64570";
    unsigned manifestVersion = AUTH_MANIFEST_VERSION;  // 1: files only, without modes
};

// The manifest text for every directory and regular file under dir (except
// the two authentication files), with their modes as they are.
std::string ManifestFor(const std::string& dir, const SignOptions& options);

// Writes "patch.manifest" and "patch.sig" into dir. Returns 0, or -1 after
// printing the reason to standard error.
int SignPatch(const std::string& dir, const SignOptions& options);

// Signature file text for manifest bytes, by the given keys.
std::string SignaturesFor(const std::string& manifest, const std::vector<const TestKey*>& signers);

// The text of a trust store of these keys.
std::string TrustStoreText(unsigned threshold, const std::vector<const TestKey*>& keys,
                           const std::vector<const TestKey*>& revoked = {});

// Gives the file at path a file capability (cap_net_bind_service+ep), as
// setcap does: the "security.capability" extended attribute. 0 or -1 with
// errno.
int GiveFileCapability(const std::string& path);

// The model "unique" of the sample system (SampleSystemVersion()).
std::string SampleUnique();

}  // namespace testsupport
