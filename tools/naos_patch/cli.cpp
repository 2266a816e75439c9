#include "tools/naos_patch/cli.h"

#include <algorithm>
#include <csignal>

namespace naospatch {
namespace {
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }
bool Contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}
}  // namespace

void CatchInterrupts() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART: a blocked call returns EINTR
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void CheckInterrupted() {
    if (g_interrupted) throw ToolError(kExitFailed, "interrupted");
}

bool ParsedArgs::Flag(const std::string& name) const { return Contains(flags, name); }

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
    static const std::vector<std::string> kNone;
    auto it = values.find(name);
    return it == values.end() ? kNone : it->second;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const KnownOptions& known) {
    ParsedArgs parsed;
    bool optionsEnd = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (optionsEnd || a.size() < 2 || a.compare(0, 2, "--") != 0) {
            parsed.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnd = true;
            continue;
        }
        if (Contains(known.flags, a)) {
            parsed.flags.push_back(a);
        } else if (Contains(known.valued, a) || Contains(known.repeated, a)) {
            if (i + 1 >= args.size()) throw ToolError(kExitUsage, "option " + a + " needs a value");
            auto& list = parsed.values[a];
            if (!Contains(known.repeated, a)) list.clear();
            list.push_back(args[++i]);
        } else {
            throw ToolError(kExitUsage, "unknown option " + a);
        }
    }
    return parsed;
}

unsigned long long ParseNumber(const std::string& text, unsigned long long max, const std::string& what) {
    bool ok = !text.empty() && text.size() <= 20 && (text == "0" || text[0] != '0') &&
              std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    unsigned long long value = 0;
    for (char c : text) {
        if (!ok) break;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10) ok = false;
        else value = value * 10 + digit;
    }
    if (!ok) throw ToolError(kExitUsage, what + ": \"" + text + "\" is not a number from 0 to " + std::to_string(max));
    return value;
}

}  // namespace naospatch
