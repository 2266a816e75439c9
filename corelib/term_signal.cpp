#include "corelib/term_signal.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kMaxCleanups = 8;
constexpr int kMaxChildren = 64;
// How long children get to end after the signal, in 50 ms steps (5 s).
constexpr int kChildSteps = 100;

std::atomic<ALIBCTermCleanup> g_cleanups[kMaxCleanups];
std::atomic<pid_t> g_children[kMaxChildren];

sigset_t TermSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    return set;
}

// Whether pid is a child of this process that has not ended yet (it is
// not reaped here).
bool Running(pid_t pid) {
    siginfo_t info {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

// Whether a slot's child is gone for good: reaped, or never ours.
bool Vacant(pid_t pid) {
    if (pid <= 0) return true;
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

void EndChildren(int sig) {
    bool any = false;
    for (auto& slot : g_children) {
        pid_t pid = slot.load();
        if (pid > 0 && Running(pid)) {
            kill(pid, sig);
            any = true;
        }
    }
    for (int step = 0; any && step < kChildSteps; ++step) {
        struct timespec pause = {0, 50L * 1000 * 1000};
        nanosleep(&pause, nullptr);
        any = false;
        for (auto& slot : g_children) {
            pid_t pid = slot.load();
            if (pid > 0 && Running(pid)) any = true;
        }
    }
    for (auto& slot : g_children) {
        pid_t pid = slot.load();
        if (pid > 0 && Running(pid)) {
            kill(pid, SIGKILL);
            siginfo_t info {};
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
        }
    }
}

void OnTermSignal(int sig) {
    int savedErrno = errno;
    EndChildren(sig);
    for (int i = kMaxCleanups - 1; i >= 0; --i)
        if (ALIBCTermCleanup fn = g_cleanups[i].load()) fn();
    // Ended by the signal itself, as without the handler.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    errno = savedErrno;
    _exit(128 + sig);
}
}  // namespace

void ALIBCTermSignalsCatch() {
    struct sigaction act {};
    act.sa_handler = OnTermSignal;
    act.sa_mask = TermSet();
    for (int sig : kSignals) sigaction(sig, &act, nullptr);
}

void ALIBCTermCleanupAdd(ALIBCTermCleanup fn) {
    for (auto& slot : g_cleanups) {
        ALIBCTermCleanup cur = slot.load();
        if (cur == fn) return;
        if (!cur) {
            slot.store(fn);
            return;
        }
    }
}

TermSignalsBlocked::TermSignalsBlocked() {
    sigset_t set = TermSet();
    sigprocmask(SIG_BLOCK, &set, &old_);
}

TermSignalsBlocked::~TermSignalsBlocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

namespace proc_detail {
void TrackChild(pid_t pid) {
    if (pid <= 0) return;
    // The callers' errno is theirs (the probes below change it).
    int savedErrno = errno;
    for (auto& slot : g_children) {
        if (Vacant(slot.load())) {
            slot.store(pid);
            break;
        }
    }
    errno = savedErrno;
}
}  // namespace proc_detail
