// Advisory locks on whole files: the named lock table and a lock on a
// caller's own lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "corelib/file_lock.h"
#include "corelib/file_util.h"
#include "corelib/log.h"

namespace {
// The log unit of each operation, as its log lines and error records name it.
constexpr char kUnitFileLock[] = "file_lock";
constexpr char kUnitFileLockByFile[] = "file_lock_by_file";

struct LockSpec {
    const char* szPath;
    uint32_t bit;
};

// The named locks in the order they are scanned (and so taken); the last
// entry, with bit 0, ends the table.
constexpr LockSpec kLockTable[] = {
    {"/run/ardosdk/lock/lock_ardoinfo", ALIBC_LOCK_ARDOINFO},
    {"/run/ardosdk/lock/lock_pw", ALIBC_LOCK_PW},
    {"/run/ardosdk/lock/lock_gr", ALIBC_LOCK_GR},
    {"/run/ardosdk/lock/lock_rc", ALIBC_LOCK_RC},
    {"/run/ardosdk/lock/lock_host", ALIBC_LOCK_HOST},
    {"/run/ardosdk/lock/lock_smb", ALIBC_LOCK_SMB},
    {"/run/ardosdk/lock/lock_exports", ALIBC_LOCK_EXPORTS},
    {"/run/ardosdk/lock/lock_nw", ALIBC_LOCK_NW},
    {"/run/ardosdk/lock/lock_apple", ALIBC_LOCK_APPLE},
    {"/run/ardosdk/lock/lock_snmp", ALIBC_LOCK_SNMP},
    {"/run/ardosdk/lock/lock_win", ALIBC_LOCK_WIN},
    {"/run/ardosdk/lock/lock_tapebkp", ALIBC_LOCK_TAPEBKP},
    {"/run/ardosdk/lock/lock_connect", ALIBC_LOCK_CONNECT},
    {"/run/ardosdk/lock/lock_usbidmap", ALIBC_LOCK_USBIDMAP},
    {"/run/ardosdk/lock/lock_duseruid", ALIBC_LOCK_DUSERUID},
    {"/run/ardosdk/lock/lock_dusergid", ALIBC_LOCK_DUSERGID},
    {"/run/ardosdk/lock/lock_fstab", ALIBC_LOCK_FSTAB},
    {"/run/ardosdk/lock/lock_hotswap", ALIBC_LOCK_HOTSWAP},
    {"/run/ardosdk/lock/lock_space", ALIBC_LOCK_SPACE},
    {"/run/ardosdk/lock/lock_ttys1", ALIBC_LOCK_TTYS1},
    {"/run/ardosdk/lock/lock_srvmgr", ALIBC_LOCK_SRVMGR},
    {"/run/ardosdk/lock/lock_ardomount", ALIBC_LOCK_ARDOMOUNT},
    {"/run/ardosdk/lock/lock_lunbkptask", ALIBC_LOCK_LUNBKPTASK},
    {"/run/ardosdk/lock/lock_lunbkp_env", ALIBC_LOCK_LUNBKP_ENV},
    {"/run/ardosdk/lock/lock_pkg", ALIBC_LOCK_PKG},
    {"/run/ardosdk/lock/lock_ftp_currlog", ALIBC_LOCK_FTP_CURRLOG},
    {"/run/ardosdk/lock/lock_sshd_refernce", ALIBC_LOCK_SSHD_REFERNCE},
    {"/run/ardosdk/lock/lock_sftp_currlog", ALIBC_LOCK_SFTP_CURRLOG},
    {nullptr, 0},
};
constexpr int kLockCount = sizeof kLockTable / sizeof kLockTable[0] - 1;
static_assert(kLockCount == 28);

constexpr uint32_t kOpMask = 0xF;
constexpr int kRetrySleepUs = 50000;   // 50 ms between attempts
constexpr int kRetryStep = 5;          // the same in hundredths of a second

// What this thread holds of one named lock.
struct LockHold {
    FILE* stream = nullptr;   // the lock file while the lock is held
    int count = 0;            // nested acquisitions
    int op = 0;               // the flock operation it was taken with
};

// The calling thread's holds. Every thread starts with all entries closed;
// a thread that ends closes what it still holds, which releases its locks.
struct LockTable {
    LockHold holds[kLockCount];
    ~LockTable() {
        for (LockHold& hold : holds) {
            if (hold.stream) fclose(hold.stream);
        }
    }
};
thread_local LockTable t_locks;

// Creates every missing lock file, read-only for all.
int CreateLockFiles() {
    for (int i = 0; i < kLockCount; ++i) {
        if (ALIBCFileIsRegFile(kLockTable[i].szPath)) continue;
        FILE* fp = fopen(kLockTable[i].szPath, "we");
        if (!fp) {
            ALIBC_ERR_IN(kUnitFileLock, ALIBC_ERR_OPEN);
            return -1;
        }
        if (fchmod(fileno(fp), 0444) < 0) LOG_E_IN(kUnitFileLock, "fchmod failed, %m");
        fclose(fp);
    }
    return 0;
}

enum class Attempt { kHeld, kRetry, kRefused };

// One pass over the table for the wanted locks; on anything but success
// whatever this pass took is released again.
Attempt TryOnce(uint32_t wanted, int op) {
    uint32_t taken = 0;
    for (int i = 0; i < kLockCount; ++i) {
        uint32_t bit = kLockTable[i].bit;
        if (!(wanted & bit)) continue;
        LockHold& hold = t_locks.holds[i];
        if (hold.stream) {
            hold.count += 1;
            taken |= bit;
            // A shared hold cannot stand for an exclusive one.
            if ((hold.op & LOCK_SH) && (op & LOCK_EX)) {
                (void)ALIBCFileUnlock(taken);
                return Attempt::kRefused;
            }
            continue;
        }
        FILE* fp = fopen(kLockTable[i].szPath, "re");
        if (!fp) {
            (void)ALIBCFileUnlock(taken);
            return Attempt::kRetry;
        }
        hold.stream = fp;
        hold.count = 1;
        taken |= bit;
        if (flock(fileno(fp), op) < 0) {
            (void)ALIBCFileUnlock(taken);
            return Attempt::kRetry;
        }
        hold.op = op;
    }
    return Attempt::kHeld;
}
}  // namespace

int ALIBCFileLock(uint32_t uRequest, int timeout) {
    uint32_t wanted = uRequest & ~kOpMask;
    int op = static_cast<int>(uRequest & kOpMask);
    if (CreateLockFiles() < 0) return -1;

    long elapsed = 0;   // hundredths of a second
    while (true) {
        Attempt result = TryOnce(wanted, op);
        if (result == Attempt::kHeld) return 0;
        if (result == Attempt::kRefused || timeout == 0) break;
        usleep(kRetrySleepUs);
        elapsed += kRetryStep;
        if (timeout != -1 && elapsed > static_cast<long>(timeout) * 100) break;
    }
    ALIBC_ERR_IN(kUnitFileLock, ALIBC_ERR_LOCK);
    return -1;
}

int ALIBCFileUnlock(uint32_t uMask) {
    int ret = 0;
    for (int i = 0; i < kLockCount; ++i) {
        LockHold& hold = t_locks.holds[i];
        if (!(uMask & kLockTable[i].bit) || !hold.stream) continue;
        if (hold.count > 1) {
            hold.count -= 1;
            continue;
        }
        if (flock(fileno(hold.stream), LOCK_UN) < 0) {
            ALIBC_ERR_IN(kUnitFileLock, ALIBC_ERR_UNLOCK);
            ret = -1;
        }
        if (fclose(hold.stream) != 0) ret = -1;
        hold = LockHold{};
    }
    return ret;
}

int ALIBCFileLockCloseAll() {
    int ret = 0;
    for (LockHold& hold : t_locks.holds) {
        if (hold.stream && fclose(hold.stream) != 0) ret = -1;
        hold = LockHold{};
    }
    return ret;
}

int ALIBCFileLockTimeByFile(const char* szPath, int bExclusive, int timeout, int* pFd) {
    if (!szPath || !pFd) {
        ALIBC_ERR_IN(kUnitFileLockByFile, ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    *pFd = -1;
    int fd = open(szPath, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        ALIBC_ERR_IN(kUnitFileLockByFile, ALIBC_ERR_OPEN);
        return 0;
    }
    // From here on the caller owns the descriptor.
    *pFd = fd;
    int op = (bExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    long elapsed = 0;   // hundredths of a second
    while (flock(fd, op) < 0) {
        if (timeout == 0) {
            ALIBC_ERR_IN(kUnitFileLockByFile, ALIBC_ERR_LOCK);
            return 0;
        }
        usleep(kRetrySleepUs);
        elapsed += kRetryStep;
        if (timeout != -1 && elapsed > static_cast<long>(timeout) * 100) {
            ALIBC_ERR_IN(kUnitFileLockByFile, ALIBC_ERR_LOCK);
            return 0;
        }
    }
    return 1;
}

int ALIBCFileUnlockByFile(int fd) {
    if (fd < 0) {
        ALIBC_ERR_IN(kUnitFileLockByFile, ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    int ret = 1;
    if (flock(fd, LOCK_UN) < 0) {
        ALIBC_ERR_IN(kUnitFileLockByFile, ALIBC_ERR_UNLOCK);
        ret = 0;
    }
    // Closed whatever the unlock said, so that the descriptor never leaks.
    if (close(fd) < 0 && ret == 1) {
        ALIBC_ERR_IN(kUnitFileLockByFile, ALIBC_ERR_CLOSE);
        ret = 0;
    }
    return ret;
}
