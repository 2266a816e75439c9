// A patch made by the maker's tool, naos-patch, inside the appliance: the
// hand-made patch of PrepareFullUpdate (support/full_patch.h) becomes the
// tool's inputs (its root archive as a tar), and the tool creates the patch
// in kPatchDir from them. To sign, it first makes a key (and, when asked, a
// second one on a SoftHSM2 token) and a trust store for them, which the root
// tar gets (the system the patch installs trusts the keys too); it signs the
// patch and, when asked, installs the same store as the appliance's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/appliance.h"

namespace testsupport {

// Where the tool and its files live inside the appliance.
inline constexpr char kPatchTool[] = "/usr/local/bin/naos-patch";
inline constexpr char kMakerDir[] = "/root/maker";
inline constexpr char kTrustStore[] = "/etc.defaults/updater/trust.conf";
// The token of CreateOptions::tokenKey: its configuration (SOFTHSM2_CONF),
// the key's URI and the token's PIN.
inline constexpr char kSoftHsmConf[] = "/root/maker/softhsm2.conf";
inline constexpr char kTokenKey[] = "pkcs11:token=release;object=release-1";
inline constexpr char kTokenPin[] = "461932";

struct CreatedPatch {
    std::string keyId;             // of the key file that signed it ("" unsigned)
    std::string tokenKeyId;        // of the token's key that signed it too ("" none)
    std::string zImage, ramdisk;   // the boot images it carries
    std::string tar;               // the tar inside its root archive (with the trust store and minimum floor when signed)
};

struct OtherRelease {
    std::string dir;
    unsigned long long counter = 1;
    std::string shippedMinimum = "1\n";
    std::string version = "7.1", build = "42218";
    // Changes its root tar (before the trust store is added): another
    // version's root file system.
    std::function<void(std::string&)> changeTar = {};
};

struct CreateOptions {
    bool sign = true;
    bool trustStore = true;        // install kTrustStore for the key
    // Sign also with an Ed25519 key made on a new SoftHSM2 token; the key
    // file is then encrypted and the trust store needs both (threshold 2).
    bool tokenKey = false;
    unsigned long long counter = 1;
    // The minimum rollback floor that a signed patch's root ships beside the
    // trust store (etc.defaults/updater/rollback.minimum); empty: none.
    std::string shippedMinimum = "1\n";
    // More arguments of create (for example "--packages" with a tree the
    // test made inside the appliance).
    std::vector<std::string> createArgs = {};
    // Other releases made from the same inputs and signed by the same keys
    // (an older one that a replay would bring back, say), each in its own
    // directory.
    std::vector<OtherRelease> others = {};
    // Called with each tool command and its result (the demonstration
    // shows them); may be empty.
    std::function<void(const std::vector<std::string>&, const appliance::RunResult&)> onRun = {};
};

// Call after PrepareFullUpdate. Throws on failure.
CreatedPatch RemakeWithTool(appliance::Appliance& app, const CreateOptions& options = {});

// Signs the patch in dir with the keys RemakeWithTool made for options (a
// delta patch made from its patches, say). Throws on failure.
void SignAsTheMaker(appliance::Appliance& app, const std::string& dir, const CreateOptions& options);

// The naos-patch program under test (host path).
std::string PatchToolBinary();

}  // namespace testsupport
