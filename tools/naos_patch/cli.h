// The command line of naos-patch: the exit statuses, the error that ends a
// verb, and the parser of a verb's options.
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
    kExitInterrupt = 130,  // SIGINT (128 + the signal; SIGTERM 143, SIGHUP 129)
};

// Ends a verb: main prints "naos-patch VERB: <message>" and exits with status.
class ToolError : public std::runtime_error {
public:
    ToolError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int Status() const { return status_; }

private:
    int status_;
};

// Thrown by ParseArgs when the words ask for the verb's help (-h, --help)
// or the tool's version (--version) instead of work: main prints it to
// standard output and exits 0.
struct InfoRequest {
    bool version = false;   // else the help
};

// What a verb accepts: options that take a value, repeatable ones among
// them, and flags. A value is "--name value" or "--name=value".
struct KnownOptions {
    std::vector<std::string> valued;       // at most once
    std::vector<std::string> repeated;     // every one kept, in order
    std::vector<std::string> flags;        // "--name", no value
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

// Parses args (the words after the verb). -h or --help anywhere before
// "--", and --version (for a verb whose own --version takes a value: as the
// only word), throw InfoRequest. ToolError(kExitUsage) for an unknown
// option (long or short), a flag given a value, a missing or empty value
// (a separate value may not begin with "-" unless it is "-" itself), and a
// single-valued option given twice. "--" ends the options; "-" is an
// ordinary word (standard input or output where a file is named).
ParsedArgs ParseArgs(const std::vector<std::string>& args, const KnownOptions& known);

// Catches SIGINT, SIGTERM and SIGHUP without restarting system calls, so
// that a verb interrupted half-way ends through its error path and removes
// what it had begun (a half-written patch) instead of dying on the spot.
void CatchInterrupts();
// The signal that came (0 when none).
int InterruptSignal();
// ToolError(128 + signal, "interrupted by SIG...") once one of those
// signals came.
void CheckInterrupted();
// Waits until the descriptor is ready for events (POLLIN, POLLOUT); the
// signals above are held off until the wait itself begins, so that one
// that comes at any moment ends it (CheckInterrupted throws) instead of
// being missed by a wait that then blocks for good.
void AwaitReady(int fd, short events);

// A decimal number without sign or leading zero, from min to max; the
// message names what and the range.
unsigned long long ParseNumber(const std::string& text, unsigned long long min, unsigned long long max,
                               const std::string& what);
inline unsigned long long ParseNumber(const std::string& text, unsigned long long max, const std::string& what) {
    return ParseNumber(text, 0, max, what);
}

// Standard input can be read once in a run: the first user of "-" (or of
// descriptor 0 for a passphrase) takes it; a second is ToolError(kExitUsage)
// naming both.
void ClaimStdin(const std::string& what);

}  // namespace naospatch
