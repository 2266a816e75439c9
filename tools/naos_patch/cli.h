// The command line of naos-patch: the exit statuses, the error that ends a
// verb, and a small parser of "--name value" options.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace naospatch {

// Exit statuses (documented in naos-patch(1)).
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,       // the operation failed (writing, an external program)
    kExitUsage = 2,        // unknown verb or option, missing argument
    kExitInput = 3,        // an input is missing, unreadable or malformed
    kExitKey = 4,          // a key cannot be used: wrong passphrase, unknown key, bad signature
    kExitExists = 5,       // the output exists already
    kExitRefused = 40,     // verify: the appliance would refuse the patch
};

// Ends a verb: main prints "naos-patch: <message>" and exits with status.
class ToolError : public std::runtime_error {
public:
    ToolError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int Status() const { return status_; }

private:
    int status_;
};

// What a verb accepts: options that take a value, repeatable ones among
// them, and flags.
struct KnownOptions {
    std::vector<std::string> valued;       // "--name value", last one wins
    std::vector<std::string> repeated;     // "--name value", every one kept
    std::vector<std::string> flags;        // "--name"
};

struct ParsedArgs {
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> flags;
    std::vector<std::string> positional;

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    bool Flag(const std::string& name) const;
    // The value of an option, or ToolError(kExitUsage) when it is missing.
    const std::string& Need(const std::string& name) const;
    // The value, or fallback when absent.
    std::string Get(const std::string& name, const std::string& fallback = "") const;
    const std::vector<std::string>& All(const std::string& name) const;
};

// Parses args (the words after the verb). Throws ToolError(kExitUsage) for
// an unknown option or a missing value. "--" ends the options.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const KnownOptions& known);

// Catches SIGINT, SIGTERM and SIGHUP without restarting system calls, so
// that a verb interrupted half-way ends through its error path and removes
// what it had begun (a half-written patch) instead of dying on the spot.
void CatchInterrupts();
// ToolError(kExitFailed, "interrupted") once one of those signals came.
void CheckInterrupted();

// A decimal number without sign or leading zero, at most max.
unsigned long long ParseNumber(const std::string& text, unsigned long long max, const std::string& what);

}  // namespace naospatch
