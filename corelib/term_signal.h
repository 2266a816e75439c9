// Ending the program on SIGTERM, SIGINT or SIGHUP without leaving behind
// what it holds (a mounted partition, the boot lock, the install counter):
// the handler gives it back, then the program ends by the signal itself.
// What a run holds is recorded by its owners as plain state that the
// handler's cleanups read; they make only async-signal-safe calls.
#pragma once

#include <signal.h>
#include <sys/types.h>

// A cleanup run by the handler: async-signal-safe, and acting only on what
// this process holds (a forked child inherits the handler).
using ALIBCTermCleanup = void (*)();

// Catches SIGTERM, SIGINT and SIGHUP. On one of them: the children the
// library started and that still run get the same signal and are waited for
// (5 s, then killed), the cleanups run (the last added first), and the
// signal is raised again with its default action.
void ALIBCTermSignalsCatch();

// Adds a cleanup (up to 8; one added twice runs once).
void ALIBCTermCleanupAdd(ALIBCTermCleanup fn);

// The three signals blocked for the owner's lifetime: a holder changes its
// state and the state the cleanups read in one piece. A signal that arrives
// meanwhile is handled when the owner goes.
class TermSignalsBlocked {
public:
    TermSignalsBlocked();
    ~TermSignalsBlocked();
    TermSignalsBlocked(const TermSignalsBlocked&) = delete;
    TermSignalsBlocked& operator=(const TermSignalsBlocked&) = delete;

private:
    sigset_t old_;
};

namespace proc_detail {
// Records a child the library started, for the handler to end first.
void TrackChild(pid_t pid);
}  // namespace proc_detail
