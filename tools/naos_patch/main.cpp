// naos-patch: the maker's tool that makes, signs, verifies and inspects
// the patches of the updater. One verb per job; statuses in naos-patch(1).
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/naos_patch/check.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/create.h"
#include "tools/naos_patch/delta_make.h"
#include "tools/naos_patch/key_file.h"
#include "tools/naos_patch/sign.h"
#include "tools/naos_patch/signer.h"

namespace {

using namespace naospatch;

struct Verb {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* help;
    const char* summary;
    // The verb writes files: an interrupt is caught so that it removes what
    // it had begun before it ends. A verb that only reads dies of it at once.
    bool writes;
};

const Verb kVerbs[] = {
    {"keygen", KeygenVerb, kKeygenHelp, "make a key pair", true},
    {"passphrase", PassphraseVerb, kPassphraseHelp, "change the passphrase of a secret key file", true},
    {"create", CreateVerb, kCreateHelp, "make a patch directory from its inputs", true},
    {"delta", DeltaVerb, kDeltaHelp, "make a delta patch from two full patches", true},
    {"sign", SignVerb, kSignHelp, "sign a patch or a manifest with a key file or a token's key", true},
    {"manifest", ManifestVerb, kManifestHelp, "write the manifest's bytes, to sign elsewhere", true},
    {"attach", AttachVerb, kAttachHelp, "add a signature made elsewhere", true},
    {"verify", VerifyVerb, kVerifyHelp, "decide as the appliance does (status 0 or 40)", false},
    {"inspect", InspectVerb, kInspectHelp, "show files, signers and the appliance's decision", false},
    {"trust", TrustVerb, kTrustHelp, "write a trust store", true},
    {"pubkey", PubkeyVerb, kPubkeyHelp, "write the public key file of a key file or a token's key", true},
};

void Usage(FILE* out) {
    fputs("usage: naos-patch VERB [OPTIONS] (naos-patch VERB --help; naos-patch --version)\n", out);
    for (const Verb& v : kVerbs) fprintf(out, "  %-10s %s\n", v.name, v.summary);
}

void Version() { printf("naos-patch %s\n", NAOS_PATCH_VERSION); }

// The status of a verb that ended by an error: an interrupt wins, since
// what failed after it (a child killed by the same signal) follows from it.
int Failed(const char* verb, int status, const char* message) {
    if (int sig = InterruptSignal(); sig != 0) {
        fprintf(stderr, "naos-patch %s: interrupted by SIG%s\n", verb, sigabbrev_np(sig));
        return 128 + sig;
    }
    fprintf(stderr, "naos-patch %s: %s\n", verb, message);
    if (status == kExitUsage) fprintf(stderr, "(naos-patch %s --help)\n", verb);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage(stderr);
        return kExitUsage;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        Usage(stdout);
        return kExitOk;
    }
    if (strcmp(argv[1], "--version") == 0) {
        Version();
        return kExitOk;
    }
    if (sodium_init() < 0) {
        fputs("naos-patch: libsodium cannot start\n", stderr);
        return kExitFailed;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const Verb& v : kVerbs) {
        if (strcmp(argv[1], v.name) != 0) continue;
        if (v.writes) CatchInterrupts();
        try {
            int status = v.run(args);
            if (fflush(stdout) != 0) return Failed(v.name, kExitFailed, "cannot write the standard output");
            return status;
        } catch (const InfoRequest& info) {
            if (info.version) Version();
            else fputs(v.help, stdout);
            return kExitOk;
        } catch (const ToolError& e) {
            return Failed(v.name, e.Status(), e.what());
        } catch (const std::exception& e) {
            return Failed(v.name, kExitFailed, e.what());
        }
    }
    fprintf(stderr, "naos-patch: unknown %s \"%s\"\n", argv[1][0] == '-' ? "option" : "verb", argv[1]);
    Usage(stderr);
    return kExitUsage;
}
