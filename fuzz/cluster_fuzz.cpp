// The cluster's and the KPTI hook's answers: node states follow the node
// status file as a plain reading of it does (the last line of a name wins,
// each status word sets its bit), the pair state follows the two states, and
// the web API's and the partner's JSON answers are read as their plain
// structure says; a stream is read back whole.
#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>

#include "fuzz/fuzz_support.h"
#include "ha/conf.h"
#include "ha/node.h"
#include "ha/util.h"
#include "updater/hooks/hooks.h"

namespace {

// Yields the status bits of the last line whose text before its first colon equals name exactly,
// or 0 when no line does. With "a:ONLINE" followed by "a:OFFLINE", only the offline bit comes
// back.
unsigned int RefBits(const std::string& status, const std::string& name) {
    unsigned int bits = 0;
    fuzz::ForEachLine(status, [&](std::string_view line) {
        // A NUL ends the line early, so a name or word behind it doesn't count. strnlen takes the
        // length because a string_view has no terminator of its own.
        line = line.substr(0, strnlen(line.data(), line.size()));
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.substr(0, colon) != name) return;
        std::string_view text = line.substr(colon + 1);
        // Cleared for each matching line, so a later line replaces the earlier one instead of
        // adding to it.
        bits = 0;
        const struct {
            const char* word;
            unsigned int bit;
        } words[] = {{"UNCLEAN", HA_CRM_UNCLEAN}, {"ONLINE", HA_CRM_ONLINE},   {"OFFLINE", HA_CRM_OFFLINE},
                     {"STANDBY", HA_CRM_STANDBY}, {"ONFAIL", HA_CRM_ONFAIL}, {"PENDING", HA_CRM_PENDING}};
        for (const auto& w : words)
            if (text.find(w.word) != std::string_view::npos) bits |= w.bit;
    });
    return bits;
}

// The order of the tests is the precedence: a failure hides everything else, and offline hides
// online. Standby, pending or unclean without any of these three gives the unknown state.
int RefState(unsigned int bits) {
    if (bits & HA_CRM_ONFAIL) return HA_NODE_STATE_ONFAIL;
    // Unclean is masked out beside offline, so OFFLINE with UNCLEAN is still plain offline, while
    // OFFLINE with STANDBY is the "more" state. Online has no such allowance: ONLINE with UNCLEAN
    // is already "more".
    if (bits & HA_CRM_OFFLINE)
        return bits & ~(HA_CRM_OFFLINE | HA_CRM_UNCLEAN) ? HA_NODE_STATE_OFFLINE_MORE : HA_NODE_STATE_OFFLINE;
    if (bits & HA_CRM_ONLINE) return bits == HA_CRM_ONLINE ? HA_NODE_STATE_ONLINE : HA_NODE_STATE_ONLINE_MORE;
    return HA_NODE_STATE_UNKNOWN;
}

// The separators are in the list so that a line can hold a second colon or break in the middle,
// which leaves later words on a line without the name.
const char* const kWords[] = {"ONLINE", "OFFLINE", "UNCLEAN", "STANDBY", "ONFAIL", "PENDING", " ", ":", "\n", "x"};

// Half the inputs are arbitrary bytes; the rest are up to six lines for just two names, so
// repeated names, where the last must win, come up often.
std::string Status(FuzzedDataProvider& in, const std::string& a, const std::string& b) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(1024);
    std::string text;
    for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
        text += in.ConsumeBool() ? a : b;
        text += ':';
        for (int w = in.ConsumeIntegralInRange(0, 3); w > 0; --w)
            text += kWords[in.ConsumeIntegralInRange<size_t>(0, std::size(kWords) - 1)];
        text += '\n';
    }
    return text;
}

// A name as a key-value line stores it: no line end, no blanks at its ends,
// no quote pair, at most 63 bytes.
std::string Name(FuzzedDataProvider& in) {
    // c_str() cuts the name at its first NUL. The cap of 24 bytes keeps it within the 63 even with
    // "-other" added.
    std::string name = in.ConsumeRandomLengthString(24).c_str();
    std::string out;
    for (char c : name)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t' && c != '"' && c != ':' && c != '=') out += c;
    return out;
}

void KptiAnswers(FuzzedDataProvider& in) {
    std::string text;
    // These defaults, no setting and no success, stand for each shape below that doesn't assign
    // its own.
    int want = -1, success = 0;
    if (in.ConsumeBool()) {
        text = in.ConsumeRemainingBytesAsString();
        // -2 lies outside the answers -1 to 1, so it can mark arbitrary text, for which only the
        // range is checked.
        want = success = -2;   // no expectation
    } else {
        const int shape = in.ConsumeIntegralInRange(0, 5);
        const bool value = in.ConsumeBool();
        const char* v = value ? "true" : "false";
        switch (shape) {
        case 0: text = std::string(R"({"data":{"enable_spectre_meltdown_mitigation":)") + v + R"(},"success":)" + v + "}"; want = value; success = value; break;
        // Here the values are the strings "true" or "false", not JSON booleans, so neither may
        // count. The integer 1 for success in the next shape is refused likewise.
        case 1: text = std::string(R"({"data":{"enable_spectre_meltdown_mitigation":")") + v + R"("},"success":")" + v + "\"}"; break;
        case 2: text = std::string(R"({"data":[)") + v + R"(],"success":1})"; break;
        case 3: text = std::string(R"([{"data":{"enable_spectre_meltdown_mitigation":)") + v + "}}]"; break;
        case 4: text = std::string(R"({"success":)") + v + "}"; success = value; break;
        default: text = std::string(R"({"data":{"other":)") + v + R"(,"enable_spectre_meltdown_mitigation":null}})"; break;
        }
    }
    int got = KptiParseLocalSetting(text.c_str());
    bool ok = KptiAnswerSucceeded(text.c_str());
    FUZZ_CHECK(got >= -1 && got <= 1);
    if (want != -2) FUZZ_CHECK(got == want && ok == (success == 1));

    // The reader gives the stream back byte for byte.
    FILE* fp = text.empty() ? fopen("/dev/null", "re") : fmemopen(text.data(), text.size(), "r");
    FUZZ_CHECK(fp);
    char* out = nullptr;
    size_t n = ReadStreamAll(fp, &out);
    fclose(fp);
    // The count includes the terminator: "abc" gives 4 and an empty stream gives 1 with a buffer
    // still allocated. memcmp also covers bytes behind an embedded NUL, which the two parsers
    // above never see.
    FUZZ_CHECK(n == text.size() + 1 && out && out[text.size()] == '\0' && memcmp(out, text.data(), text.size()) == 0);
    free(out);
}

}  // namespace

// The private mounts come first, since they hide whatever "/tmp" and "/run" held before. The
// directory and the pid files, which name this live process, then serve every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateFixedPaths();
    if (mkdir("/tmp/ha", 0700) != 0) fuzz::Die("/tmp/ha");
    const std::string pid = std::to_string(getpid()) + "\n";
    fuzz::WriteFile("/run/corosync.pid", pid);
    fuzz::WriteFile("/run/pacemaker.pid", pid);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        KptiAnswers(in);
        return 0;
    }
    const bool running = in.ConsumeIntegralInRange(0, 7) != 0;
    // Files outlive an input, so both markers are removed before exactly one is written.
    unlink("/tmp/.ha.running");
    unlink("/tmp/.ha.not.running");
    fuzz::WriteFile(running ? "/tmp/.ha.running" : "/tmp/.ha.not.running", "");
    const std::string host0 = Name(in), host1 = Name(in);
    const int local = in.ConsumeIntegralInRange(0, 2);   // this node is host0, host1 or neither
    const std::string localName = local == 0 ? host0 : local == 1 ? host1 : Name(in) + "-other";
    fuzz::WriteFile("/tmp/.ha.hostname.original", localName + "\n");
    std::string conf;
    if (!host0.empty()) conf += "host0=" + host0 + "\n";
    if (!host1.empty()) conf += "host1=" + host1 + "\n";
    fuzz::WriteFile("/tmp/.ha.conf", conf);
    const std::string status = Status(in, host0, host1);
    fuzz::WriteFile("/tmp/ha/ha_node_status", status);

    char szName[kHAHostNameSize];
    int named = HAGetLocalHostName(szName);
    // An empty name, possible when the chosen host's name is empty, leaves nothing to compare
    // with.
    if (!localName.empty()) FUZZ_CHECK(named == 1 && localName == szName);

    // The expected state for a selector, or -1 for no expectation. It compares names instead of
    // using the drawn number, so it holds even when both hosts share a name.
    auto refNode = [&](int selector) -> int {
        if (!running) return selector == HA_NODE_LOCAL || selector == HA_NODE_HOST0 ? HA_NODE_STATE_DOWN_FIRST
                                                                                    : HA_NODE_STATE_DOWN_SECOND;
        std::string name;
        if (selector == HA_NODE_HOST0) name = host0;
        else if (selector == HA_NODE_HOST1) name = host1;
        else if (localName.empty()) return -1;   // the system's name decides
        else if (localName == host0) name = selector == HA_NODE_LOCAL ? host0 : host1;
        else if (localName == host1) name = selector == HA_NODE_LOCAL ? host1 : host0;
        else return static_cast<int>(HA_NODE_STATE_UNKNOWN);
        // Without this test an empty name would match status lines that begin with a colon, which
        // Status can produce.
        if (name.empty()) return static_cast<int>(HA_NODE_STATE_DOWN_SECOND);
        return RefState(RefBits(status, name));
    };
    int states[5] = {};
    for (int selector = HA_NODE_LOCAL; selector <= HA_NODE_HOST1; ++selector) {
        states[selector] = HANodeState(selector);
        int want = refNode(selector);
        if (want >= 0) FUZZ_CHECK(states[selector] == want);
    }
    FUZZ_CHECK(HANodeState(0) == HA_NODE_STATE_UNKNOWN && HANodeState(5) == HA_NODE_STATE_UNKNOWN);

    // Both states were checked against the reference above, as the host0 and host1 selectors never
    // give -1, so the pair can be built on them.
    int a = states[HA_NODE_HOST0], b = states[HA_NODE_HOST1];
    // The first match wins: online with a failed node is ONFAIL, online with an unnamed host is
    // NO_PASSIVE, and online with offline falls through to OTHER.
    int pair = !running || a == HA_NODE_STATE_DOWN_FIRST || b == HA_NODE_STATE_DOWN_FIRST ? HA_PAIR_DOWN
               : a == HA_NODE_STATE_ONLINE && b == HA_NODE_STATE_ONLINE                 ? HA_PAIR_ONLINE
               : a == HA_NODE_STATE_ONFAIL || b == HA_NODE_STATE_ONFAIL                 ? HA_PAIR_ONFAIL
               : (a == HA_NODE_STATE_ONLINE && b == HA_NODE_STATE_DOWN_SECOND) ||
                       (b == HA_NODE_STATE_ONLINE && a == HA_NODE_STATE_DOWN_SECOND)
                   ? HA_PAIR_NO_PASSIVE
                   : HA_PAIR_OTHER;
    FUZZ_CHECK(HAClusterPairState() == pair);
    const int passive = HAHasPassiveServer();
    // The pair states left for -1 are DOWN and ONFAIL.
    FUZZ_CHECK(passive == (pair == HA_PAIR_ONLINE || pair == HA_PAIR_OTHER ? 1 : pair == HA_PAIR_NO_PASSIVE ? 0 : -1));
    return 0;
}
