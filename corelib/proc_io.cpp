/*
 * Wraps fgets, read and write so that a call interrupted by a signal is made again, three attempts
 * at most. Each public function sets up a KeepErrno before it checks arguments or makes attempts,
 * so the loops can clear errno freely and the caller's value still comes back on every return
 * path.
 */
#include "corelib/proc_io.h"

#include <errno.h>
#include <unistd.h>

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "proc_io";
constexpr int kAttempts = 3;

// Restores the caller's errno when the call returns.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    int saved_;
};

template <typename Call>
ssize_t Retry(Call call) {
    ssize_t n = -1;
    for (int i = 0; i < kAttempts; ++i) {
        errno = 0;
        n = call();
        // A short count ends the loop too: a write that took 10 of 100 bytes returns 10, and the
        // caller has to send the rest.
        if (n >= 0 || errno != EINTR)
            break;
    }
    return n;
}

}  // namespace

char* ALIBCProcFgets(char* szBuf, int cbBuf, FILE* pStream) {
    KeepErrno keep;
    if (!szBuf || cbBuf <= 0 || !pStream) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char* line = nullptr;
    for (int i = 0; i < kAttempts; ++i) {
        errno = 0;
        line = fgets(szBuf, cbBuf, pStream);
        if (line || errno != EINTR)
            break;
        // After the last attempt the stream's error flag stays set, so ferror can still tell a
        // failure from end of file.
        if (i + 1 < kAttempts)
            clearerr(pStream);   // so that the next attempt reads again
    }
    return line;
}

ssize_t ALIBCProcRead(int fd, void* pBuf, size_t cbBuf) {
    KeepErrno keep;
    if (fd < 0 || !pBuf || cbBuf == 0) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return Retry([&] { return read(fd, pBuf, cbBuf); });
}

ssize_t ALIBCProcWrite(int fd, const void* pBuf, size_t cbBuf) {
    KeepErrno keep;
    if (fd < 0 || !pBuf || cbBuf == 0) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return Retry([&] { return write(fd, pBuf, cbBuf); });
}
