#include "tools/naos_patch/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "auth/fields.h"
#include "auth/patch_verify.h"
#include "auth/signature_file.h"
#include "auth/trust_store.h"
#include "corelib/unique_fd.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/files.h"

namespace naospatch {

const char kVerifyHelp[] =
    "usage: naos-patch verify PATCHDIR --trust FILE [--floor N | --floor-file FILE] [--model UNIQUE] [--owner-check]\n"
    "Decides as the appliance does, with the trust store FILE, the rollback floor\n"
    "(default 0) and the installed model (default: not compared); --owner-check\n"
    "also requires the directory and its files to be root's and closed to others.\n"
    "Status 0 when the patch would be admitted, 40 with the reason when not.\n";
const char kInspectHelp[] =
    "usage: naos-patch inspect PATCHDIR [--trust FILE] [--floor N | --floor-file FILE] [--model UNIQUE] [--owner-check]\n"
    "Prints the manifest's model, version, build, counter and files, the signers\n"
    "(key id and, with a trust store, whether each signature verifies) and what\n"
    "the appliance with that trust store would decide.\n";

namespace {

struct Decision {
    bool trustRead = false;       // the trust store parsed and is usable
    std::string trustReason;
    AUTH_TRUST_STORE trust;
    AUTH_VERIFY_RESULT result;
};

KnownOptions CheckOptions() { return {{"--trust", "--floor", "--floor-file", "--model"}, {}, {"--owner-check"}}; }

std::string PatchDirOf(const ParsedArgs& a, const char* verb) {
    if (a.positional.size() != 1) throw ToolError(kExitUsage, std::string(verb) + " needs one PATCHDIR");
    return a.positional[0];
}

uint64_t FloorOf(const ParsedArgs& a) {
    if (a.Has("--floor") && a.Has("--floor-file")) throw ToolError(kExitUsage, "--floor and --floor-file exclude each other");
    if (a.Has("--floor")) return ParseNumber(a.Need("--floor"), 0x7FFFFFFFFFFFFFFFull, "--floor");
    if (!a.Has("--floor-file")) return 0;
    // The appliance's floor file: the decimal counter and a line end.
    std::string text = ReadSmallFile(a.Need("--floor-file"), 32);
    if (text.empty() || text.back() != '\n') throw ToolError(kExitInput, a.Need("--floor-file") + ": not a counter and a line end");
    text.pop_back();
    try {
        return ParseNumber(text, 0x7FFFFFFFFFFFFFFFull, "floor");
    } catch (const ToolError& e) {
        throw ToolError(kExitInput, a.Need("--floor-file") + ": " + e.what());
    }
}

// Runs the appliance's decision over dir with the given options (the
// floor read once, by the caller: "-" is standard input).
Decision Decide(const std::string& dir, const ParsedArgs& a, uint64_t floor) {
    Decision d;
    std::string text = ReadSmallFile(a.Need("--trust"), AUTH_TRUST_MAX_BYTES);
    d.trustRead = AuthParseTrustStore(text, &d.trust, &d.trustReason);
    if (!d.trustRead) {
        d.result.reason = "trust store " + a.Need("--trust") + ": " + d.trustReason;
        return d;
    }
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw ToolError(kExitInput, "cannot open the patch directory " + dir + ": " + strerror(errno));
    AUTH_VERIFY_OPTIONS options;
    options.trust = &d.trust;
    options.floor = floor;
    if (a.Has("--model")) options.model = a.Need("--model");
    options.requireRootOwned = a.Flag("--owner-check");
    d.result = AuthVerifyPatch(fd.Get(), options);
    return d;
}

}  // namespace

int VerifyVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, CheckOptions());
    std::string dir = PatchDirOf(a, "verify");
    uint64_t floor = FloorOf(a);   // a malformed floor is a usage error before anything is read
    Decision d = Decide(dir, a, floor);
    if (!d.result.ok) {
        fprintf(stderr, "naos-patch verify: %s refused: %s\n", dir.c_str(), d.result.reason.c_str());
        return kExitRefused;
    }
    printf("%s: admitted (signatures of %u trusted keys, %u needed)\n", dir.c_str(), d.result.validKeys, d.trust.threshold);
    return kExitOk;
}

int InspectVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, CheckOptions());
    std::string dir = PatchDirOf(a, "inspect");
    std::string text = ReadSmallFile(dir + "/" + AUTH_MANIFEST_FILE, AUTH_MANIFEST_MAX_BYTES);
    AUTH_MANIFEST manifest;
    std::string why;
    if (!AuthParseManifest(text, &manifest, &why)) throw ToolError(kExitInput, dir + "/" + AUTH_MANIFEST_FILE + ": " + why);

    printf("patch     %s\nmodel     %s\nversion   %s\nbuild     %s\ncounter   %llu\nfiles     %zu\n", dir.c_str(),
           manifest.unique.c_str(), manifest.version.c_str(), manifest.build.c_str(),
           static_cast<unsigned long long>(manifest.counter), manifest.files.size());
    for (const auto& f : manifest.files)
        printf("  %12llu  %s  %s\n", static_cast<unsigned long long>(f.size), AuthHex(f.hash.data(), f.hash.size()).c_str(),
               f.path.c_str());

    std::optional<Decision> d;
    if (a.Has("--trust")) d = Decide(dir, a, FloorOf(a));
    std::vector<AUTH_SIGNATURE> sigs;
    std::string sigPath = dir + "/" + AUTH_SIGNATURE_FILE;
    std::string sigReason;
    if (access(sigPath.c_str(), F_OK) != 0) {
        sigReason = "no " + std::string(AUTH_SIGNATURE_FILE);
    } else {
        try {
            if (!AuthParseSignatures(ReadSmallFile(sigPath, AUTH_SIGNATURE_MAX_BYTES), &sigs, &sigReason))
                sigReason = std::string(AUTH_SIGNATURE_FILE) + " " + sigReason;
        } catch (const ToolError& e) {
            sigReason = e.what();
        }
    }
    printf("signers   %zu\n", sigs.size());
    if (!sigReason.empty()) printf("  (%s)\n", sigReason.c_str());
    for (size_t i = 0; i < sigs.size(); i++) {
        const char* state = "not checked (no trust store given)";
        if (d && d->result.signatures.size() == sigs.size()) state = AuthSigStateName(d->result.signatures[i].state);
        printf("  %s  %s\n", sigs[i].keyId.c_str(), state);
    }
    if (d) {
        if (d->result.ok)
            printf("appliance admitted (signatures of %u trusted keys, %u needed)\n", d->result.validKeys, d->trust.threshold);
        else
            printf("appliance refused: %s\n", d->result.reason.c_str());
    } else {
        printf("appliance not decided (no trust store given)\n");
    }
    return kExitOk;
}

}  // namespace naospatch
