/*
 * Runs the verify and inspect verbs over a patch directory: options become a Decision by way of
 * the trust store and AuthVerifyPatch, the Decision is copied into a CheckReport, and the result
 * goes out as lines or JSON. Both verbs settle the floor before they open anything in the patch.
 * Bad usage and bad input leave as a ToolError, while a refused patch is an ordinary result:
 * verify turns it into kExitRefused, inspect prints it and still returns kExitOk.
 */
#include "tools/naos_patch/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "auth/patch_verify.h"
#include "auth/signature_file.h"
#include "auth/trust_store.h"
#include "corelib/unique_fd.h"
#include "tools/naos_patch/check_report.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/delta_make.h"
#include "tools/naos_patch/files.h"

namespace naospatch {

const char kVerifyHelp[] =
    "usage: naos-patch verify PATCHDIR --trust FILE [--floor N | --floor-file FILE] [--model UNIQUE] [--owner-check]\n"
    "         [--base-root DIR] [--json]\n"
    "Decides as the appliance does, with the trust store FILE, the rollback floor\n"
    "(default 0) and the installed model (default: not compared); --owner-check\n"
    "also requires the directory and its files to be root's and closed to others.\n"
    "A delta patch shows its base and target; --base-root also checks every file\n"
    "it refers to under DIR, as the appliance checks its installed system.\n"
    "Status 0 when the patch would be admitted, 40 with the reason when not.\n"
    "--json writes the decision as a JSON object (naos-patch(1)).\n";
const char kInspectHelp[] =
    "usage: naos-patch inspect PATCHDIR [--trust FILE] [--floor N | --floor-file FILE] [--model UNIQUE] [--owner-check]\n"
    "         [--json]\n"
    "Prints the manifest's format version, model, version, build, counter,\n"
    "directories and files (with their modes), the signers (key id and, with a\n"
    "trust store, whether each signature verifies) and what the appliance with\n"
    "that trust store would decide, and for a delta patch its base (version,\n"
    "build, referenced files) and target (size and hash of the tar); --json as a\n"
    "JSON object.\n";

namespace {

// When trustRead is false the verification never ran: result then carries nothing but the reason,
// and trust must not be consulted.
struct Decision {
    bool trustRead = false;       // the trust store parsed and is usable
    std::string trustReason;
    AUTH_TRUST_STORE trust;
    AUTH_VERIFY_RESULT result;
};

// The middle list is empty because none of these options may be repeated, so ParseArgs refuses a
// second --trust. VerifyVerb adds --base-root to its own copy, which leaves inspect rejecting that
// option as unknown.
KnownOptions CheckOptions() { return {{"--trust", "--floor", "--floor-file", "--model"}, {}, {"--owner-check", "--json"}}; }

std::string PatchDirOf(const ParsedArgs& a, const char* verb) {
    if (a.positional.size() != 1) throw ToolError(kExitUsage, std::string(verb) + " needs one PATCHDIR");
    return a.positional[0];
}

// The two sources fail differently: a bad --floor is a usage error of the caller, bad contents of
// the floor file are an input error. The upper limit is the largest signed 64-bit value.
uint64_t FloorOf(const ParsedArgs& a) {
    if (a.Has("--floor") && a.Has("--floor-file")) throw ToolError(kExitUsage, "--floor and --floor-file exclude each other");
    if (a.Has("--floor")) return ParseNumber(a.Need("--floor"), 0x7FFFFFFFFFFFFFFFull, "--floor");
    if (!a.Has("--floor-file")) return 0;
    // The appliance's floor file: the decimal counter and a line end.
    std::string text = ReadSmallFile(a.Need("--floor-file"), 32);
    // The line end is required: "17\n" gives 17, "17" alone is refused. The empty text is tested
    // first because back() on an empty string is undefined.
    if (text.empty() || text.back() != '\n') throw ToolError(kExitInput, a.Need("--floor-file") + ": not a counter and a line end");
    text.pop_back();
    try {
        return ParseNumber(text, 0x7FFFFFFFFFFFFFFFull, "floor");
    } catch (const ToolError& e) {
        // ParseNumber reports a usage error, which fits a typed number but not the contents of a
        // file, so the message is rethrown as an input error with the file's name in front.
        throw ToolError(kExitInput, a.Need("--floor-file") + ": " + e.what());
    }
}

// Runs the appliance's decision over dir with the given options (the
// floor read once, by the caller: "-" is standard input).
Decision Decide(const std::string& dir, const ParsedArgs& a, uint64_t floor) {
    Decision d;
    std::string text = ReadSmallFile(a.Need("--trust"), AUTH_TRUST_MAX_BYTES);
    d.trustRead = AuthParseTrustStore(text, &d.trust, &d.trustReason);
    // A trust store that does not parse is returned as a refusal, not thrown, so that verify can
    // report it with kExitRefused and inspect can still show the rest of the patch. The refusal
    // relies on a fresh AUTH_VERIFY_RESULT not being ok.
    if (!d.trustRead) {
        d.result.reason = "trust store " + a.Need("--trust") + ": " + d.trustReason;
        return d;
    }
    // The verification gets this descriptor and not the name, so it stays with the directory
    // opened here even if the name is pointed elsewhere meanwhile. O_DIRECTORY makes a plain file
    // fail at this step.
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw ToolError(kExitInput, "cannot open the patch directory " + dir + ": " + strerror(errno));
    AUTH_VERIFY_OPTIONS options;
    // This points into d, so d must stay alive and in place until AuthVerifyPatch has returned.
    options.trust = &d.trust;
    options.floor = floor;
    if (a.Has("--model")) options.model = a.Need("--model");
    options.requireRootOwned = a.Flag("--owner-check");
    d.result = AuthVerifyPatch(fd.Get(), options);
    return d;
}

// The decision's part of a report.
CheckReport::Decision DecisionOf(const Decision& d) {
    // The threshold is copied only from a trust store that parsed; otherwise it stays unset, and
    // the JSON shows null instead of a number from a rejected store.
    CheckReport::Decision out;
    out.admitted = d.result.ok;
    out.reason = d.result.ok ? "" : d.result.reason;
    out.validKeys = d.result.validKeys;
    if (d.trustRead) out.threshold = d.trust.threshold;
    return out;
}

// Writes by length, so a zero byte inside the text does not cut it short.
void Print(const std::string& text) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size())
        throw ToolError(kExitFailed, std::string("cannot write the standard output: ") + strerror(errno));
}

}  // namespace

// After Decide an admission can still be withdrawn by the base check. The JSON, the message and
// the status all read d.result after that point, so they agree. With --json a refusal gives both
// the object on standard output and the reason on standard error.
int VerifyVerb(const std::vector<std::string>& args) {
    KnownOptions known = CheckOptions();
    known.valued.push_back("--base-root");
    ParsedArgs a = ParseArgs(args, known);
    std::string dir = PatchDirOf(a, "verify");
    uint64_t floor = FloorOf(a);   // a malformed floor is a usage error before anything is read
    Decision d = Decide(dir, a, floor);
    // A patch that Decide refused is not read for delta details. When the base check below
    // refuses, delta stays set, so the JSON still shows which base was wanted.
    std::optional<CheckReport::Delta> delta = d.result.ok ? ReadDeltaInfo(dir) : std::nullopt;
    // A delta patch's base under DIR, checked as the appliance checks it.
    if (d.result.ok && a.Has("--base-root")) {
        std::string base = CheckDeltaBaseRoot(dir, a.Need("--base-root"));
        if (!base.empty()) {
            // Only ok and reason change: validKeys and the signature states stay, so a report can
            // show enough valid keys beside "admitted": false.
            d.result.ok = false;
            d.result.reason = base;
        }
    }
    if (a.Flag("--json")) {
        // The manifest is left unset, and that is what makes ReportJson write the shorter object.
        CheckReport report;
        report.patch = dir;
        for (const auto& s : d.result.signatures) report.signers.push_back({s.keyId, s.state});
        report.decision = DecisionOf(d);
        report.delta = delta;
        Print(ReportJson(report));
    }
    if (!d.result.ok) {
        fprintf(stderr, "naos-patch verify: %s refused: %s\n", dir.c_str(), d.result.reason.c_str());
        return kExitRefused;
    }
    if (!a.Flag("--json")) {
        printf("%s: admitted (signatures of %u trusted keys, %u needed)\n", dir.c_str(), d.result.validKeys, d.trust.threshold);
        if (delta) Print(DeltaText(*delta));
    }
    return kExitOk;
}

// Shows as much as it can: a manifest that does not parse ends the verb, but a missing or
// malformed signature file only becomes signersNote, and a refusal becomes a part of the report.
int InspectVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, CheckOptions());
    CheckReport report;
    report.patch = PatchDirOf(a, "inspect");
    const std::string& dir = report.patch;
    // What the appliance would decide needs its trust store: the other
    // options of that decision alone would be silently ignored.
    if (!a.Has("--trust"))
        for (const char* option : {"--floor", "--floor-file", "--model"})
            if (a.Has(option)) throw ToolError(kExitUsage, std::string(option) + " needs --trust");
    if (!a.Has("--trust") && a.Flag("--owner-check")) throw ToolError(kExitUsage, "--owner-check needs --trust");
    const uint64_t floor = FloorOf(a);   // a malformed floor is a usage error before anything is read
    std::string text = ReadSmallFile(dir + "/" + AUTH_MANIFEST_FILE, AUTH_MANIFEST_MAX_BYTES);
    std::string why;
    // The parser fills the report's manifest in place, so the optional must hold a value before it
    // is dereferenced.
    report.manifest.emplace();
    if (!AuthParseManifest(text, &*report.manifest, &why)) throw ToolError(kExitInput, dir + "/" + AUTH_MANIFEST_FILE + ": " + why);

    std::optional<Decision> d;
    if (a.Has("--trust")) d = Decide(dir, a, floor);
    std::vector<AUTH_SIGNATURE> sigs;
    std::string sigPath = dir + "/" + AUTH_SIGNATURE_FILE;
    if (access(sigPath.c_str(), F_OK) != 0) {
        report.signersNote = "no " + std::string(AUTH_SIGNATURE_FILE);
    } else {
        try {
            if (!AuthParseSignatures(ReadSmallFile(sigPath, AUTH_SIGNATURE_MAX_BYTES), &sigs, &why))
                report.signersNote = std::string(AUTH_SIGNATURE_FILE) + " " + why;
        } catch (const ToolError& e) {
            report.signersNote = e.what();
        }
    }
    // The states come from the appliance's decision when it went as far as
    // the signatures; else the note says why they were not checked.
    bool checked = d && d->result.signatures.size() == sigs.size();
    // States are paired with the parsed lines by index, and equal counts are the only test that
    // the two lists match. Three parsed lines against an empty result.signatures give three
    // signers without a state.
    for (size_t i = 0; i < sigs.size(); i++)
        report.signers.push_back({sigs[i].keyId, checked ? std::optional(d->result.signatures[i].state) : std::nullopt});
    // With no parsed lines an earlier note, such as a parse error, is kept. Otherwise the first
    // cause that applies is named; d must be tested before it is dereferenced.
    if (!sigs.empty() && !checked)
        report.signersNote = !d              ? "not checked: no trust store given"
                             : !d->trustRead ? "not checked: the trust store cannot be used"
                                             : "not checked: the appliance refused before the signatures";
    if (d) report.decision = DecisionOf(*d);
    // Read whatever the decision was, unlike in verify, so a refused delta patch also shows its
    // base and target.
    report.delta = ReadDeltaInfo(dir);
    Print(a.Flag("--json") ? ReportJson(report) : InspectText(report));
    return kExitOk;
}

}  // namespace naospatch
