// A patch made by the maker's tool, naos-patch, inside the appliance: the
// hand-made patch of PrepareFullUpdate (support/full_patch.h) becomes the
// tool's inputs (its root archive as a tar), and the tool creates the patch
// in kPatchDir from them, signs it with a key it makes and, when asked,
// writes the appliance's trust store for that key.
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

struct CreatedPatch {
    std::string keyId;             // of the key that signed it ("" unsigned)
    std::string zImage, ramdisk;   // the boot images it carries
    std::string tar;               // the tar inside its root archive
};

struct CreateOptions {
    bool sign = true;
    bool trustStore = true;        // install kTrustStore for the key
    unsigned long long counter = 1;
    // Called with each tool command and its result (the demonstration
    // shows them); may be empty.
    std::function<void(const std::vector<std::string>&, const appliance::RunResult&)> onRun = {};
};

// Call after PrepareFullUpdate. Throws on failure.
CreatedPatch RemakeWithTool(appliance::Appliance& app, const CreateOptions& options = {});

// The naos-patch program under test (host path).
std::string PatchToolBinary();

}  // namespace testsupport
