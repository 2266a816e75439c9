// The boot lock and the install counter.
#include "boot/boot_lock.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/mount.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "corelib/file_stream.h"
#include "corelib/proc_io.h"
#include "corelib/term_signal.h"
#include "corelib/unique_fd.h"

namespace {
constexpr char kUnit[] = "boot/boot_lock.c";

#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, kUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The process that holds the boot lock, or 0: set by the semop that took
// it, cleared by the one that gave it back. A pid rather than a flag, so
// that a forked child, which does not inherit the kernel's undo record of
// the lock, does not believe it holds it too.
// Read by the termination handler too.
std::atomic<pid_t> g_holder{0};
// The set the holder took the lock of.
std::atomic<int> g_semId{-1};

bool Held() {
    pid_t holder = g_holder.load();
    return holder != 0 && holder == getpid();
}

// The longest wait for a holder of root's: a writer of the boot device
// holds the lock for one copy and its check; longer than this, it hangs.
constexpr int kWaitSeconds = 300;

// The effective uid of a running process, or -1 when it is gone.
long ProcessUid(pid_t pid) {
    UniqueFile status(fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re"));
    if (!status) return -1;
    LineReader reader(status.get());
    for (std::string_view line; reader.Next(&line);) {
        long real = -1, effective = -1;
        if (sscanf(std::string(CLineView(line)).c_str(), "Uid: %ld %ld", &real, &effective) == 2) return effective;
    }
    return -1;
}

// Why the boot lock may not be waited for any longer (empty while its
// holder is a process of root's): the last process that changed it holds
// it, and a holder that is another user's, or gone without giving it back
// (only a change without undo does that), will never give it back.
std::string UntrustedHolder(int semId) {
    int pid = semctl(semId, 0, GETPID);
    if (pid <= 0) return {};   // being set up by its creator
    long uid = ProcessUid(pid);
    if (uid == 0) return {};
    if (uid < 0) return "held by pid " + std::to_string(pid) + ", which is gone";
    return "held by pid " + std::to_string(pid) + " of uid " + std::to_string(uid);
}

// Takes the lock (semaphore 0 down by one, with SEM_UNDO), waiting at most
// kWaitSeconds and only as long as a process of root's holds it. Logs and
// returns false on failure.
bool SemTake(int semId) {
    struct sembuf op = {0, -1, SEM_UNDO};
    for (int waited = 0;;) {
        struct timespec slice = {1, 0};
        if (semtimedop(semId, &op, 1, &slice) == 0) return true;
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN) {
            syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, err);
            return false;
        }
        std::string why = UntrustedHolder(semId);
        if (why.empty() && ++waited < kWaitSeconds) continue;
        if (why.empty()) why = "held for " + std::to_string(kWaitSeconds) + " s";
        BOOT_LOG("The boot lock is %s: not taken", why.c_str());
        return false;
    }
}

// Gives the lock back (semaphore 0 up by one, with SEM_UNDO), but only while
// this process is the one that took it: the value is still 0 and this
// process made the last change. A lock that another user set or took
// meanwhile is not raised (that would let two writers in; their change has
// dropped this process's undo record). Logs and returns false otherwise.
bool SemGive(int semId) {
    int val = semctl(semId, 0, GETVAL);
    int pid = semctl(semId, 0, GETPID);
    if (val != 0 || pid != getpid()) {
        BOOT_LOG("The boot lock was changed by pid %d while held (value %d): not given back", pid, val);
        return false;
    }
    // Raised only from 0, in one step.
    struct sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
    while (semop(semId, ops, 2) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, err);
        return false;
    }
    return true;
}

// A set that another user made or owns is theirs to hold or change at will.
bool Trusted(int semId) {
    struct semid_ds ds {};
    if (semctl(semId, 0, IPC_STAT, &ds) != 0) {
        BOOT_LOG("failed to read the boot lock %d (errno:%d)", semId, errno);
        return false;
    }
    if (ds.sem_perm.cuid == 0 && ds.sem_perm.uid == 0) return true;
    BOOT_LOG("The boot lock %d was made by uid %u and is owned by uid %u: not trusted", semId,
             static_cast<unsigned>(ds.sem_perm.cuid), static_cast<unsigned>(ds.sem_perm.uid));
    return false;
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
    if (semId < 0 || !Trusted(semId)) return 0;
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
    if (!SemTake(semId)) {
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    // A termination signal before this point ends the process with nothing
    // to give back (the kernel's undo returns the lock); after it, the
    // handler finds the hold and the raised counter together.
    TermSignalsBlocked blocked;
    g_semId = semId;
    g_holder = getpid();
    if (!WriteCounter('1', "inc")) {
        ARDOBootSemRelease();
        return 0;
    }
    return 1;
}

int ARDOBootSemSignal() {
    TermSignalsBlocked blocked;
    if (!Held()) return 1;
    bool ok = WriteCounter('0', "dec");
    if (!ARDOBootSemRelease()) syslog(LOG_ERR, "Signal fail");
    return ok ? 1 : 0;
}

int ARDOBootSemHeld() { return Held() ? 1 : 0; }

int ARDOBootSemRelease() {
    TermSignalsBlocked blocked;
    if (!Held()) return 1;
    int semId = -1;
    if (!ARDOBootSemGet(&semId)) {
        syslog(LOG_ERR, "ARDOBootSemGet fail\n");
        return 0;
    }
    // Whether given back or not, this process holds nothing afterwards.
    bool given = SemGive(semId);
    g_holder = 0;
    return given ? 1 : 0;
}

void ARDOBootReleaseOnSignal() {
    if (!Held()) return;
    // Only the holder mounts at the mount point; nothing mounted is fine.
    if (umount2(ARDO_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0 && errno == EBUSY)
        (void)umount2(ARDO_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW | MNT_DETACH);
    int fd = open(ARDO_INSTALL_FLAG_FILE, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, "0", 1);
        close(fd);
    }
    int semId = g_semId.load();
    if (semctl(semId, 0, GETVAL) == 0 && semctl(semId, 0, GETPID) == getpid()) {
        struct sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
        (void)semop(semId, ops, 2);
    }
    g_holder = 0;
}
