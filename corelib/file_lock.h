// Advisory locks on whole files: the named lock table that serialises access
// to shared system files among every process using this library, and a lock
// on a caller's own lock file.
//
// Named locks. Each thread has its own table of 28 entries; an entry holds
// the open lock file while the thread holds its lock, and a hold count for
// nested acquisitions. A request is one 32-bit word: the bits of the wanted
// locks (ALIBC_LOCK_*) or'ed with the whole-file lock operation of flock(2)
// in the low four bits (LOCK_SH 1, LOCK_EX 2, LOCK_NB 4). Lock files live in
// "/run/ardosdk/lock" (the directory itself must exist) and are created
// read-only for all.
//
// Failures are recorded in the error state (corelib/error_log_set.h).
#pragma once

#include <cstdint>

enum : uint32_t {
    ALIBC_LOCK_PW = 0x10,
    ALIBC_LOCK_GR = 0x20,
    ALIBC_LOCK_SMB = 0x40,
    ALIBC_LOCK_RC = 0x80,
    ALIBC_LOCK_HOST = 0x100,
    ALIBC_LOCK_EXPORTS = 0x200,
    ALIBC_LOCK_NW = 0x400,
    ALIBC_LOCK_ARDOINFO = 0x800,
    ALIBC_LOCK_APPLE = 0x1000,
    ALIBC_LOCK_SNMP = 0x2000,
    ALIBC_LOCK_WIN = 0x4000,
    ALIBC_LOCK_TAPEBKP = 0x8000,
    ALIBC_LOCK_CONNECT = 0x10000,
    ALIBC_LOCK_USBIDMAP = 0x20000,
    ALIBC_LOCK_DUSERUID = 0x40000,
    ALIBC_LOCK_DUSERGID = 0x80000,
    ALIBC_LOCK_FSTAB = 0x100000,
    ALIBC_LOCK_HOTSWAP = 0x200000,
    ALIBC_LOCK_SPACE = 0x400000,
    ALIBC_LOCK_TTYS1 = 0x800000,
    ALIBC_LOCK_SRVMGR = 0x1000000,
    ALIBC_LOCK_ARDOMOUNT = 0x2000000,
    ALIBC_LOCK_LUNBKPTASK = 0x4000000,
    ALIBC_LOCK_LUNBKP_ENV = 0x8000000,
    ALIBC_LOCK_PKG = 0x10000000,
    ALIBC_LOCK_FTP_CURRLOG = 0x20000000,
    ALIBC_LOCK_SSHD_REFERNCE = 0x40000000,
    ALIBC_LOCK_SFTP_CURRLOG = 0x80000000,
};

// The directory of the named lock files.
inline constexpr char kAlibcLockDir[] = "/run/ardosdk/lock";

// Takes every lock named in uRequest with its operation. Returns 0 when all
// are held, -1 otherwise with ALIBC_ERR_LOCK (nothing from the failed attempt
// stays held). timeout: seconds to keep retrying every 50 ms; 0 means one
// attempt, -1 waits forever. A lock this thread holds shared is never
// reported as held exclusive.
[[nodiscard]] int ALIBCFileLock(uint32_t uRequest, int timeout);

// Releases one hold of each lock of uMask that this thread holds. 0, or -1
// when an unlock (ALIBC_ERR_UNLOCK) or a close failed.
int ALIBCFileUnlock(uint32_t uMask);

// Closes every lock file of this thread's table without unlocking and forgets
// the holds: for a freshly forked child, whose descriptors share the parent's
// locks. 0, or -1 when a close failed.
int ALIBCFileLockCloseAll();

// Opens or creates szPath (read-write, mode 0644) and locks it, shared or
// exclusive (bExclusive), retrying every 50 ms for timeout seconds (0: once,
// -1: forever). The descriptor goes to *pFd as soon as the file is open, also
// when the lock is not obtained; the caller passes every non-negative one to
// ALIBCFileUnlockByFile. Returns 1 when locked, else 0 (ALIBC_ERR_OPEN,
// ALIBC_ERR_LOCK, ALIBC_ERR_BAD_PARAMETER).
[[nodiscard]] int ALIBCFileLockTimeByFile(const char* szPath, int bExclusive, int timeout, int* pFd);

// Unlocks and closes fd. 1, or 0 with ALIBC_ERR_BAD_PARAMETER (negative fd),
// ALIBC_ERR_UNLOCK or ALIBC_ERR_CLOSE.
int ALIBCFileUnlockByFile(int fd);
