/*
 * Splits a verb's words into options and positionals, parses decimal numbers, and turns interrupts
 * into exceptions. The signal handler just records a signal; ordinary code notices it in
 * CheckInterrupted or AwaitReady and throws a ToolError, so destructors run on the way out.
 * CatchInterrupts must have been called for this to work. The recorded signal and the claim on
 * standard input belong to the whole process and are not reset here.
 */
#include "tools/naos_patch/cli.h"

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace naospatch {
namespace {
// Shared between the handler and ordinary code, hence a type that a handler may store to. Since it
// stays set, each later CheckInterrupted throws again.
volatile sig_atomic_t g_signal = 0;
std::string g_stdinUser;   // who took standard input, if anyone

// The first signal wins: SIGINT followed by SIGTERM is still reported as SIGINT. The handler does
// no more than store, because throwing or allocating is not allowed in it.
void OnInterrupt(int sig) {
    if (g_signal == 0) g_signal = sig;
}
bool Contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
}  // namespace

void CatchInterrupts() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART: a blocked call returns EINTR
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int InterruptSignal() { return g_signal; }

// The status follows the shells' custom of 128 plus the signal number: SIGTERM is 15 and gives
// 143. sigabbrev_np returns "TERM", so the "SIG" is put in front here.
void CheckInterrupted() {
    int sig = g_signal;
    if (sig != 0) throw ToolError(128 + sig, std::string("interrupted by SIG") + sigabbrev_np(sig));
}

// The signals are blocked before g_signal is tested, so one that arrives between the test and the
// wait stays pending until ppoll restores the old mask. With a plain poll it would be handled in
// that gap, and the wait could then last for ever.
void AwaitReady(int fd, short events) {
    sigset_t held, old;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &old);
    if (g_signal == 0) {
        // There is no time limit, and the result is ignored: a return does not prove that fd is
        // ready, so callers must try their operation again, as the loop in WaitInterruptibly does.
        struct pollfd p {fd, events, 0};
        (void)ppoll(&p, 1, nullptr, &old);   // a held signal is taken here: EINTR
    }
    // The mask is restored before CheckInterrupted, which may throw and would otherwise leave the
    // signals blocked.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    CheckInterrupted();
}

// An empty g_stdinUser means unclaimed, so what must not be empty. A second claim fails even for
// the same use.
void ClaimStdin(const std::string& what) {
    if (!g_stdinUser.empty())
        throw ToolError(kExitUsage, "standard input is read once, for " + g_stdinUser + ", not also for " + what);
    g_stdinUser = what;
}

bool ParsedArgs::Flag(const std::string& name) const { return Contains(flags, name); }

// The reference points into values, so it is good only while this ParsedArgs lives and the
// option's list is not changed.
const std::string& ParsedArgs::Need(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) throw ToolError(kExitUsage, "missing option " + name);
    return it->second.back();
}

std::string ParsedArgs::Get(const std::string& name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

const std::vector<std::string>& ParsedArgs::All(const std::string& name) const {
    // Static, so that an option that was not given can also be answered with a reference.
    static const std::vector<std::string> kNone;
    auto it = values.find(name);
    return it == values.end() ? kNone : it->second;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const KnownOptions& known) {
    bool takesVersion = Contains(known.valued, "--version") || Contains(known.repeated, "--version");
    // Help and version first: "VERB ... --help" shows the help whatever else
    // is wrong with the words.
    for (const std::string& a : args) {
        // Words after "--" are positionals, so a "--help" there is a name and not a request.
        if (a == "--") break;
        if (a == "-h" || a == "--help") throw InfoRequest{false};
        if (a == "--version" && !takesVersion) throw InfoRequest{true};
    }
    // A verb with its own --version option takes a value for it, so the word asks for the tool's
    // version only when it stands alone.
    if (takesVersion && args.size() == 1 && args[0] == "--version") throw InfoRequest{true};

    ParsedArgs parsed;
    bool optionsEnd = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // A lone "-" is a positional, the usual name for standard input; after "--" even "-x" is
        // one.
        if (optionsEnd || a == "-" || !StartsWith(a, "-")) {
            parsed.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnd = true;
            continue;
        }
        if (!StartsWith(a, "--")) throw ToolError(kExitUsage, "unknown option " + a);
        size_t eq = a.find('=');
        // "--floor=5" gives the name "--floor"; without an equals sign eq is npos and substr
        // returns the whole word.
        std::string name = a.substr(0, eq);
        bool valued = Contains(known.valued, name), repeated = Contains(known.repeated, name);
        if (Contains(known.flags, name)) {
            if (eq != std::string::npos) throw ToolError(kExitUsage, "option " + name + " takes no value");
            // A flag given twice is accepted and stored once, while a second value for a
            // non-repeatable option is an error.
            if (!parsed.Flag(name)) parsed.flags.push_back(name);
            continue;
        }
        if (!valued && !repeated) throw ToolError(kExitUsage, "unknown option " + name);
        std::string value;
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else {
            // A word that is itself an option is not taken as the value: the
            // value was forgotten ("--name=-x" gives such a value on purpose).
            if (i + 1 >= args.size() || (StartsWith(args[i + 1], "-") && args[i + 1] != "-"))
                throw ToolError(kExitUsage, "option " + name + " needs a value");
            value = args[++i];
        }
        // Catches both "--name=" and an empty following word, so a stored value is never empty.
        if (value.empty()) throw ToolError(kExitUsage, "option " + name + " needs a value");
        // The first use creates an empty list, so a list with something in it means the option was
        // seen before.
        auto& list = parsed.values[name];
        if (!repeated && !list.empty()) throw ToolError(kExitUsage, "option " + name + " is given twice");
        list.push_back(value);
    }
    return parsed;
}

unsigned long long ParseNumber(const std::string& text, unsigned long long min, unsigned long long max,
                               const std::string& what) {
    // Twenty digits are enough for 18446744073709551615, the largest 64-bit value. "0" passes, but
    // "07", signs and blanks are refused.
    bool ok = !text.empty() && text.size() <= 20 && (text == "0" || text[0] != '0') &&
              std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    unsigned long long value = 0;
    for (char c : text) {
        if (!ok) break;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so value cannot wrap. With max 255 and value 25, digit 5
        // passes because (255 - 5) / 10 is 25, and digit 6 fails because (255 - 6) / 10 is 24. The
        // first test keeps max - digit from wrapping when max is below 9.
        if (digit > max || value > (max - digit) / 10) ok = false;
        else value = value * 10 + digit;
    }
    if (!ok || value < min)
        throw ToolError(kExitUsage, what + ": \"" + text + "\" is not a number from " + std::to_string(min) + " to " +
                                        std::to_string(max));
    return value;
}

}  // namespace naospatch
