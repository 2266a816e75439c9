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
#include "tools/naos_patch/key_file.h"
#include "tools/naos_patch/sign.h"

namespace {

using namespace naospatch;

struct Verb {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* help;
    const char* summary;
};

const Verb kVerbs[] = {
    {"keygen", KeygenVerb, kKeygenHelp, "make a key pair"},
    {"create", CreateVerb, kCreateHelp, "make a patch directory from its inputs"},
    {"sign", SignVerb, kSignHelp, "sign a patch with a key file"},
    {"manifest", ManifestVerb, kManifestHelp, "print the manifest's bytes, to sign elsewhere"},
    {"attach", AttachVerb, kAttachHelp, "add a signature made elsewhere"},
    {"verify", VerifyVerb, kVerifyHelp, "decide as the appliance does (status 0 or 40)"},
    {"inspect", InspectVerb, kInspectHelp, "show files, signers and the appliance's decision"},
    {"trust", TrustVerb, kTrustHelp, "write a trust store"},
};

void Usage(FILE* out) {
    fputs("usage: naos-patch VERB [OPTIONS] (naos-patch VERB --help)\n", out);
    for (const Verb& v : kVerbs) fprintf(out, "  %-9s %s\n", v.name, v.summary);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        Usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? kExitUsage : kExitOk;
    }
    if (sodium_init() < 0) {
        fputs("naos-patch: libsodium cannot start\n", stderr);
        return kExitFailed;
    }
    CatchInterrupts();
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const Verb& v : kVerbs) {
        if (strcmp(argv[1], v.name) != 0) continue;
        if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
            fputs(v.help, stdout);
            return kExitOk;
        }
        try {
            return v.run(args);
        } catch (const ToolError& e) {
            fprintf(stderr, "naos-patch %s: %s\n", v.name, e.what());
            if (e.Status() == kExitUsage) fprintf(stderr, "(naos-patch %s --help)\n", v.name);
            return e.Status();
        } catch (const std::exception& e) {
            fprintf(stderr, "naos-patch %s: %s\n", v.name, e.what());
            return kExitFailed;
        }
    }
    fprintf(stderr, "naos-patch: unknown verb \"%s\"\n", argv[1]);
    Usage(stderr);
    return kExitUsage;
}
