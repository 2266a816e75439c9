#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "corelib/file_lock.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_lock_by_file";
constexpr int kRetrySleepUs = 50000;   // 50 ms between attempts
constexpr int kRetryStep = 5;          // the same in hundredths of a second
}  // namespace

int ALIBCFileLockTimeByFile(const char* szPath, int bExclusive, int timeout, int* pFd) {
    if (!szPath || !pFd) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    *pFd = -1;
    int fd = open(szPath, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return 0;
    }
    // From here on the caller owns the descriptor.
    *pFd = fd;
    int op = (bExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    long elapsed = 0;   // hundredths of a second
    while (flock(fd, op) < 0) {
        if (timeout == 0) {
            ALIBC_ERR(ALIBC_ERR_LOCK);
            return 0;
        }
        usleep(kRetrySleepUs);
        elapsed += kRetryStep;
        if (timeout != -1 && elapsed > static_cast<long>(timeout) * 100) {
            ALIBC_ERR(ALIBC_ERR_LOCK);
            return 0;
        }
    }
    return 1;
}

int ALIBCFileUnlockByFile(int fd) {
    if (fd < 0) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    int ret = 1;
    if (flock(fd, LOCK_UN) < 0) {
        ALIBC_ERR(ALIBC_ERR_UNLOCK);
        ret = 0;
    }
    // Closed whatever the unlock said, so that the descriptor never leaks.
    if (close(fd) < 0 && ret == 1) {
        ALIBC_ERR(ALIBC_ERR_CLOSE);
        ret = 0;
    }
    return ret;
}
