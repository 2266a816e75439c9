/*
 * Runs a program with one end of a pipe on its standard streams and gives the caller a stdio
 * stream on the other end. ALIBCPopen gathers its arguments into a vector for ALIBCPopenv, which
 * makes the pipe, forks and links a record of the stream, pid and descriptor into a global list.
 * ALIBCPclose finds the record by its stream, unlinks it and waits for the pid. The child-wait
 * hold taken before the fork is given back once, on a failure path or in ALIBCPclose.
 */
#include "corelib/proc_popen.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "corelib/child_wait.h"
#include "corelib/log.h"
#include "corelib/proc_fork.h"

namespace {
constexpr char kUnit[] = "proc_popen";

// The process-wide list of open streams and its spin lock.
PopenEntry* g_head = nullptr;
std::atomic<int> g_lock{0};

// Spins on g_lock and yields the processor after 65536 failed tries in a row. The lock is not
// recursive: a thread that takes it twice waits for itself forever.
class ListLock {
public:
    ListLock() {
        for (;;) {
            for (int i = 0; i < 65536; ++i) {
                if (g_lock.exchange(1, std::memory_order_acquire) == 0)
                    return;
            }
            sched_yield();
        }
    }
    ~ListLock() { g_lock.store(0, std::memory_order_release); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};

struct Mode {
    bool read = false;
    bool write = false;
    bool both = false;      // "B"
    bool errOnly = false;   // "E"
    bool keepCloexec = false;
};

bool ParseMode(const char* szMode, Mode* mode) {
    for (const char* p = szMode; *p; ++p) {
        switch (*p) {
        case 'r': mode->read = true; break;
        case 'w': mode->write = true; break;
        case 'B': mode->both = true; break;
        case 'E': mode->errOnly = true; break;
        case 'e': mode->keepCloexec = true; break;
        default: return false;
        }
    }
    // Exactly one direction must be given: "r" and "rB" pass, while "rw" and a lone "B" fail
    // because the two flags are equal.
    return mode->read != mode->write;
}

void CloseKeepErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// The child's side: the pipe end on the streams it carries, /dev/null on the
// others, the pipes of earlier streams closed; 127 when it cannot start.
proc_detail::ExecPlan ChildPlan(const Mode& mode, int childEnd, const char* szPath, char* const argv[],
                                const std::vector<int>& closeFds) {
    bool carries[3] = {false, false, false};
    if (mode.read) {
        // E wins over B: "rBE" puts only stderr on the pipe. Neither letter has an effect on a "w"
        // stream.
        carries[STDOUT_FILENO] = !mode.errOnly;
        carries[STDERR_FILENO] = mode.both || mode.errOnly;
    } else {
        carries[STDIN_FILENO] = true;
    }
    proc_detail::ExecPlan plan;
    plan.path = szPath;
    plan.argv = argv;
    for (int target = 0; target < 3; ++target) {
        if (carries[target])
            plan.stdio[target].fd = childEnd;
        else
            plan.stdio[target] = {-1, "/dev/null", O_RDWR, 0};
    }
    // The plan borrows the vector's storage, so closeFds must stay alive and unchanged until the
    // fork is done.
    plan.closeFds = closeFds.data();
    plan.nCloseFds = closeFds.size();
    plan.execFailStatus = 127;
    // The fork runs with the list's spin lock held, and a flush could block on a slow stream while
    // other threads spin.
    plan.flushStreams = false;
    return plan;
}

// Waits for pid, repeating while interrupted.
pid_t WaitFor(pid_t pid, int* status) {
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

FILE* ALIBCPopenv(const char* szPath, const char* szMode, char* const rgszArgv[]) {
    Mode mode;
    if (!szPath || !szMode || !rgszArgv || !ParseMode(szMode, &mode)) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ALIBC_ERR(ALIBC_ERR_SYSCALL);
        return nullptr;
    }
    int callerEnd = mode.read ? fds[0] : fds[1];
    int childEnd = mode.read ? fds[1] : fds[0];
    // Allocated before the fork, so that running out of memory here leaves no child to reap.
    auto* entry = new (std::nothrow) PopenEntry{nullptr, -1, nullptr, callerEnd};
    if (!entry) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        CloseKeepErrno(fds[0]);
        CloseKeepErrno(fds[1]);
        return nullptr;
    }
    std::vector<int> closeFds;
    bool listed = true;
    // The child must stay waitable until ALIBCPclose has its status, however
    // SIGCHLD was left to us: the hold lasts as long as the stream.
    proc_detail::HoldChildWait();
    {
        // Without "e" a caller's end loses its close-on-exec flag, so a new child would inherit
        // the ends of earlier streams. A copy of another stream's write end would keep that
        // stream's program from seeing end of file after ALIBCPclose, which would then wait on.
        // Hence the child is told to close them all.
        ListLock lock;
        try {
            for (PopenEntry* e = g_head; e; e = e->pNext)
                closeFds.push_back(e->fd);
        } catch (const std::bad_alloc&) {
            listed = false;
        }
        entry->pid = -1;
        if (listed)
            entry->pid = proc_detail::ForkExec(0, ChildPlan(mode, childEnd, szPath, rgszArgv, closeFds));
    }
    // The parent must drop its copy of the child's end: on an "r" stream it would itself count as
    // a writer, and end of file would never come.
    CloseKeepErrno(childEnd);
    if (entry->pid < 0) {
        ALIBC_ERR(listed ? ALIBC_ERR_FORK : ALIBC_ERR_OUT_OF_MEMORY);
        CloseKeepErrno(callerEnd);
        delete entry;
        proc_detail::ReleaseChildWait();
        return nullptr;
    }
    // Cleared only after the fork, so this child's own copy of the caller's end still closes at
    // its exec.
    if (!mode.keepCloexec && fcntl(callerEnd, F_SETFD, 0) != 0)
        LOG_E("fcntl failed, %m");
    FILE* stream = fdopen(callerEnd, mode.read ? "r" : "w");
    if (!stream) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        CloseKeepErrno(callerEnd);
        // The child is running: with its pipe gone it ends, and is reaped here.
        int status;
        WaitFor(entry->pid, &status);
        delete entry;
        proc_detail::ReleaseChildWait();
        return nullptr;
    }
    entry->pStream = stream;
    {
        ListLock lock;
        entry->pNext = g_head;
        g_head = entry;
    }
    return stream;
}

FILE* ALIBCPopen(const char* szPath, const char* szMode, ...) {
    if (!szPath || !szMode) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    std::vector<char*> argv;
    try {
        argv.push_back(const_cast<char*>(szPath));
        va_list ap;
        va_start(ap, szMode);
        // The list ends at the first null pointer, so the caller has to pass one. Path "/bin/ls"
        // with "-l" and NULL gives the vector "/bin/ls", "-l", NULL.
        while (const char* arg = va_arg(ap, const char*))
            argv.push_back(const_cast<char*>(arg));
        va_end(ap);
        argv.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return ALIBCPopenv(szPath, szMode, argv.data());
}

int ALIBCPclose(FILE* pStream) {
    if (!pStream) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = -1;
    {
        ListLock lock;
        for (PopenEntry** link = &g_head; *link; link = &(*link)->pNext) {
            if ((*link)->pStream == pStream) {
                PopenEntry* found = *link;
                // Closed before the wait, because a program reading its input may not end until it
                // sees end of file. Closing and unlinking under one lock also keeps a concurrent
                // ALIBCPopenv from listing a descriptor number that has since been reused.
                fclose(found->pStream);
                pid = found->pid;
                *link = found->pNext;
                delete found;
                break;
            }
        }
    }
    // No record matched, so no hold belongs to this stream and none is released.
    if (pid < 0) {
        ALIBC_ERR(ALIBC_ERR_CLOSE);
        return -1;
    }
    int status = 0;
    pid_t waited = WaitFor(pid, &status);
    // Saved at once, since releasing the hold and recording the error may change errno before it
    // is judged and handed back.
    int waitErr = errno;
    proc_detail::ReleaseChildWait();
    if (waited < 0) {
        if (waitErr == ECHILD)
            return 0;
        ALIBC_ERR(ALIBC_ERR_CLOSE);
        errno = waitErr;
        return -1;
    }
    return status;
}
