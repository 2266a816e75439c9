// The boot lock and the install counter.
#include "boot/boot_lock.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "corelib/proc_io.h"
#include "corelib/unique_fd.h"

namespace {
constexpr char kUnit[] = "boot/boot_lock.c";

#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, kUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The process that holds the boot lock, or 0: set by the semop that took
// it, cleared by the one that gave it back. A pid rather than a flag, so
// that a forked child, which does not inherit the kernel's undo record of
// the lock, does not believe it holds it too.
pid_t g_holder = 0;

bool Held() { return g_holder != 0 && g_holder == getpid(); }

// One semop on semaphore 0 with SEM_UNDO, retried when a signal interrupts
// it. Logs and returns false on failure.
bool SemOp(int semId, short delta) {
    struct sembuf op = {0, delta, SEM_UNDO};
    while (semop(semId, &op, 1) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, err);
        return false;
    }
    return true;
}

// Writes the one character to the install counter (closed before the
// return). Logs its own failures with szWhat ("inc" or "dec").
bool WriteCounter(char ch, const char* szWhat) {
    UniqueFd fd(open(ARDO_INSTALL_FLAG_FILE, O_RDWR | O_CLOEXEC));
    if (!fd) {
        BOOT_LOG("failed to open %s", ARDO_INSTALL_FLAG_FILE);
        return false;
    }
    if (ALIBCProcWrite(fd.Get(), &ch, 1) != 1) {
        BOOT_LOG("failed to %s refcnt on %s", szWhat, ARDO_INSTALL_FLAG_FILE);
        return false;
    }
    return true;
}
}  // namespace

int ARDOBootSemGet(int* pSemId) {
    if (!pSemId) return 0;
    int semId = semget(ARDO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        if (semctl(semId, 0, SETVAL, 1) != 0) return 0;
        *pSemId = semId;
        return 1;
    }
    if (errno != EEXIST) return 0;
    semId = semget(ARDO_BOOT_SEM_KEY, 1, 0666);
    if (semId < 0) return 0;
    *pSemId = semId;
    return 1;
}

int ARDOBootSemWait() {
    int semId = -1;
    if (!ARDOBootSemGet(&semId)) {
        syslog(LOG_ERR, "ARDOBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!SemOp(semId, -1)) {
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    g_holder = getpid();
    if (!WriteCounter('1', "inc")) {
        ARDOBootSemRelease();
        return 0;
    }
    return 1;
}

int ARDOBootSemSignal() {
    if (!Held()) return 1;
    bool ok = WriteCounter('0', "dec");
    if (!ARDOBootSemRelease()) syslog(LOG_ERR, "Signal fail");
    return ok ? 1 : 0;
}

int ARDOBootSemHeld() { return Held() ? 1 : 0; }

int ARDOBootSemRelease() {
    if (!Held()) return 1;
    int semId = -1;
    if (!ARDOBootSemGet(&semId)) {
        syslog(LOG_ERR, "ARDOBootSemGet fail\n");
        return 0;
    }
    if (!SemOp(semId, 1)) return 0;
    g_holder = 0;
    return 1;
}
