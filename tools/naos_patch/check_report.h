// What verify and inspect found, as one record, and its two forms: the
// lines a person reads and the JSON object a program reads (both described
// in naos-patch(1); the JSON members are a stable interface, schema 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/manifest.h"
#include "auth/patch_verify.h"

namespace naospatch {

struct CheckReport {
    std::string patch;   // the directory as named

    // inspect: the manifest as read.
    std::optional<AUTH_MANIFEST> manifest;

    // The lines of "patch.sig" with their states, when checked.
    struct Signer {
        std::string keyId;
        std::optional<AuthSigState> state;   // none: not checked
    };
    std::vector<Signer> signers;
    std::string signersNote;      // why none were read ("no patch.sig"), or why they were not checked

    // The appliance's decision, when a trust store was given.
    struct Decision {
        bool admitted = false;
        std::string reason;               // empty when admitted
        unsigned validKeys = 0;
        std::optional<unsigned> threshold;   // none: the trust store is not usable
    };
    std::optional<Decision> decision;

    // A delta patch: the system it applies to and the tar it rebuilds.
    struct Delta {
        unsigned baseMajor = 0, baseMinor = 0;
        uint32_t baseBuild = 0;
        size_t baseFiles = 0;       // the installed files it refers to
        uint64_t targetSize = 0;
        std::string targetHash;     // hex
    };
    std::optional<Delta> delta;
};

// The JSON token of a signature state ("valid", "repeated", "unknown-key",
// "revoked", "bad-signature").
const char* SigStateToken(AuthSigState state);

// The JSON text of a report, one object and a line end: verify's (patch,
// decision, signatures) or, with the manifest, inspect's (also model,
// version, build, counter, manifest_version, dirs, files with their modes,
// signatures_note).
std::string ReportJson(const CheckReport& report);

// inspect's lines.
std::string InspectText(const CheckReport& report);

// The "base" and "target" lines of a delta patch.
std::string DeltaText(const CheckReport::Delta& delta);

}  // namespace naospatch
