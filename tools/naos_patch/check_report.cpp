/*
 * Turns a filled CheckReport into a JSON object or into lines for a person, and returns the text
 * without printing it. The optionals that are set decide what appears: a manifest brings the
 * model, directories and files, and an absent decision becomes null in JSON and a sentence in the
 * lines. The JSON tree has one owner, the root in ReportJson; values made by the helpers are
 * handed to their parent once and must not be released on their own.
 */
#include "tools/naos_patch/check_report.h"

#include <json-c/json.h>

#include <memory>

#include "auth/fields.h"

namespace naospatch {
namespace {

// Dropping the root's reference also releases the children attached to it, which is why the inner
// objects are plain pointers.
struct JsonPut {
    void operator()(json_object* p) const { json_object_put(p); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// Adds member name to object; the object takes the value's reference.
void Add(json_object* object, const char* name, json_object* value) { json_object_object_add(object, name, value); }
// The length is passed along, so a zero byte in the text does not end it. json-c takes that length
// as an int.
json_object* String(const std::string& text) { return json_object_new_string_len(text.data(), static_cast<int>(text.size())); }
// json-c stands for JSON null with a null pointer, so adding nullptr writes the member as null and
// does not leave it out.
json_object* StringOrNull(const std::string& text) { return text.empty() ? nullptr : String(text); }
// The cast keeps values up to 9223372036854775807, the same limit FloorOf puts on a floor.
json_object* Int(uint64_t value) { return json_object_new_int64(static_cast<int64_t>(value)); }

// An absent threshold is written as null and not as 0, so a program can tell an unusable trust
// store from a real number.
json_object* DecisionObject(const CheckReport::Decision& d) {
    json_object* o = json_object_new_object();
    Add(o, "admitted", json_object_new_boolean(d.admitted));
    Add(o, "reason", StringOrNull(d.reason));
    Add(o, "valid_keys", Int(d.validKeys));
    Add(o, "threshold", d.threshold ? Int(*d.threshold) : nullptr);
    return o;
}

// A size right-aligned in 12 columns.
std::string Size12(uint64_t size) {
    std::string digits = std::to_string(size);
    // The size 4096 has four digits and gets eight spaces. The comparison comes first because 12 -
    // digits.size() is unsigned and would wrap from thirteen digits on; such a size is printed
    // whole and merely pushes its line to the right.
    return std::string(digits.size() < 12 ? 12 - digits.size() : 0, ' ') + digits;
}

}  // namespace

const char* SigStateToken(AuthSigState state) {
    // Without a default case a compiler can warn when AuthSigState gains a value that has no token
    // here.
    switch (state) {
    case AuthSigState::kValid: return "valid";
    case AuthSigState::kRepeated: return "repeated";
    case AuthSigState::kUnknownKey: return "unknown-key";
    case AuthSigState::kRevoked: return "revoked";
    case AuthSigState::kBadSignature: return "bad-signature";
    }
    // Reached only by a value outside the cases above, which is then reported as bad and not as
    // valid.
    return "bad-signature";
}

// json-c keeps members in the order they were added, so the order of the Add calls is the order of
// the output.
std::string ReportJson(const CheckReport& r) {
    Json root(json_object_new_object());
    Add(root.get(), "schema", json_object_new_int(1));
    Add(root.get(), "patch", String(r.patch));
    if (r.manifest) {
        const AUTH_MANIFEST& m = *r.manifest;
        Add(root.get(), "model", String(m.unique));
        Add(root.get(), "version", String(m.version));
        Add(root.get(), "build", String(m.build));
        Add(root.get(), "counter", Int(m.counter));
        // Version 1 lists no directories and no modes: "dirs" empty, "mode" null.
        const bool modes = m.manifestVersion >= 2;
        Add(root.get(), "manifest_version", Int(m.manifestVersion));
        json_object* dirs = json_object_new_array();
        for (const auto& d : m.dirs) {
            json_object* dir = json_object_new_object();
            Add(dir, "path", String(d.path));
            // Needs no test of modes, unlike the files below, since this loop has nothing to run
            // over for version 1.
            Add(dir, "mode", String(AuthModeText(d.mode)));
            json_object_array_add(dirs, dir);
        }
        Add(root.get(), "dirs", dirs);
        json_object* files = json_object_new_array();
        for (const auto& f : m.files) {
            json_object* file = json_object_new_object();
            Add(file, "path", String(f.path));
            Add(file, "size", Int(f.size));
            Add(file, "hash", String(AuthHex(f.hash.data(), f.hash.size())));
            Add(file, "mode", modes ? String(AuthModeText(f.mode)) : nullptr);
            json_object_array_add(files, file);
        }
        Add(root.get(), "files", files);
    }
    json_object* signers = json_object_new_array();
    for (const auto& s : r.signers) {
        json_object* signer = json_object_new_object();
        Add(signer, "key_id", String(s.keyId));
        // An unchecked signature has a token that SigStateToken never returns, so it cannot be
        // taken for one that failed.
        Add(signer, "state", json_object_new_string(s.state ? SigStateToken(*s.state) : "not-checked"));
        json_object_array_add(signers, signer);
    }
    Add(root.get(), "signatures", signers);
    // Without a manifest the member is missing altogether; with one it is there, as null when
    // there is no note.
    if (r.manifest) Add(root.get(), "signatures_note", StringOrNull(r.signersNote));
    Add(root.get(), "decision", r.decision ? DecisionObject(*r.decision) : nullptr);
    json_object* delta = nullptr;
    if (r.delta) {
        delta = json_object_new_object();
        Add(delta, "base_version", String(std::to_string(r.delta->baseMajor) + "." + std::to_string(r.delta->baseMinor)));
        // Written as a string to match "build", while the file count and the size are numbers.
        Add(delta, "base_build", String(std::to_string(r.delta->baseBuild)));
        Add(delta, "base_files", Int(r.delta->baseFiles));
        Add(delta, "target_size", Int(r.delta->targetSize));
        Add(delta, "target_hash", String(r.delta->targetHash));
    }
    Add(root.get(), "delta", delta);
    // The returned characters belong to the root object, so they are copied into a std::string
    // before root goes. The last flag keeps a path as a/b and not a\/b.
    std::string text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    return text + "\n";
}

// The labels fill ten columns like those of InspectText, and both lines carry their line end, so
// the text can be appended there or printed alone by verify.
std::string DeltaText(const CheckReport::Delta& d) {
    return "base      version " + std::to_string(d.baseMajor) + "." + std::to_string(d.baseMinor) + " build " +
           std::to_string(d.baseBuild) + ", " + std::to_string(d.baseFiles) + " referenced files\ntarget    " +
           std::to_string(d.targetSize) + " bytes, " + AUTH_HASH_NAME + " " + d.targetHash + "\n";
}

std::string InspectText(const CheckReport& r) {
    std::string text = "patch     " + r.patch + "\n";
    if (r.manifest) {
        const AUTH_MANIFEST& m = *r.manifest;
        const bool modes = m.manifestVersion >= 2;   // version 1: no directories, no modes
        text += "manifest  version " + std::to_string(m.manifestVersion) + "\nmodel     " + m.unique + "\nversion   " +
                m.version + "\nbuild     " + m.build + "\ncounter   " + std::to_string(m.counter) + "\n";
        // From version 2 on the count is shown even when it is 0; version 1 gets no such line.
        if (modes) text += "dirs      " + std::to_string(m.dirs.size()) + "\n";
        for (const auto& d : m.dirs) text += "  " + AuthModeText(d.mode) + "  " + d.path + "/\n";
        text += "files     " + std::to_string(m.files.size()) + "\n";
        for (const auto& f : m.files)
            text += "  " + Size12(f.size) + "  " + (modes ? AuthModeText(f.mode) + "  " : "") +
                    AuthHex(f.hash.data(), f.hash.size()) + "  " + f.path + "\n";
    }
    if (r.delta) text += DeltaText(*r.delta);
    // Counts the parsed signature lines whatever their state; the keys that count towards the
    // threshold are in the appliance line below.
    text += "signers   " + std::to_string(r.signers.size()) + "\n";
    if (!r.signersNote.empty()) text += "  (" + r.signersNote + ")\n";
    for (const auto& s : r.signers)
        text += "  " + s.keyId + "  " + (s.state ? AuthSigStateName(*s.state) : "not checked") + "\n";
    // No decision is a third outcome and has to be tested first, because the other branches
    // dereference r.decision.
    if (!r.decision)
        text += "appliance not decided (no trust store given)\n";
    else if (r.decision->admitted)
        text += "appliance admitted (signatures of " + std::to_string(r.decision->validKeys) + " trusted keys, " +
                std::to_string(r.decision->threshold.value_or(0)) + " needed)\n";
    else
        text += "appliance refused: " + r.decision->reason + "\n";
    return text;
}

}  // namespace naospatch
