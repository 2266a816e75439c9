#include "updater/common/update_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "corelib/error_log_set.h"
#include "corelib/fd_io.h"
#include "corelib/file_key_value.h"
#include "corelib/log.h"
#include "corelib/unique_fd.h"
#include "updater/common/planted_path.h"

namespace {
constexpr char kUnit[] = "updater";

// Retries of a refused progress lock and the pause after each refusal: a
// reader that holds the lock costs a record at most about 7 ms.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

// Longest progress record written (letter, value, two colons, six spaces).
constexpr size_t kProgressMax = 15;

// Unlocks before the descriptor is closed.
struct FlockGuard {
    int fd;
    ~FlockGuard() { flock(fd, LOCK_UN); }
};

// Opens a fixed file without blocking and without following a link; only a
// regular file is kept (a FIFO planted at the name must not hang the update).
UniqueFd OpenRegular(const char* szPath, int flags, mode_t mode = 0) {
    UniqueFd fd(open(szPath, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fd;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    int fl = fcntl(fd.Get(), F_GETFL);
    if (fl < 0 || fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return UniqueFd();
    return fd;
}

// Mode of the record files made here.
constexpr mode_t kRecordFileMode = 0644;

// The fixed files live in "/tmp": never opened through a symbolic link. A
// file of root's is written in place; another user's, whose content that
// user could change under the reader's eyes, is replaced by a new file of
// root's, made with a fixed mode whatever the umask.
UniqueFd OpenRecordFile(const char* szPath) {
    UniqueFd fd = OpenRegular(szPath, O_RDWR);
    if (fd) {
        struct stat st;
        if (fstat(fd.Get(), &st) == 0 && st.st_uid == 0) return fd;
        fd = UniqueFd();
        if (unlink(szPath) != 0) return fd;
    } else if (errno != ENOENT) {
        return fd;
    }
    fd = OpenRegular(szPath, O_WRONLY | O_CREAT | O_EXCL, kRecordFileMode);
    if (fd && fchmod(fd.Get(), kRecordFileMode) != 0) LOG_E("Failed to chmod %s [%m]", szPath);
    return fd;
}
}  // namespace

void UPDTLog(const char* szText) {
    if (!szText) return;
    char szTime[32] = "";
    time_t now = time(nullptr);
    struct tm tmNow;
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &tmNow))
        strftime(szTime, sizeof(szTime), "%Y/%m/%d %H:%M:%S", &tmNow);
    try {
        std::string line;
        line.reserve(strlen(szText) + 24);
        line.append(szTime).append("\t").append(szText);
        (void)ALIBCErrorLogSet(UPDT_UPDATE_LOG, line.c_str());  // a lost entry does not stop the update
    } catch (const std::bad_alloc&) {
        // nothing is written
    }
}

int UPDTWriteFileLocked(const char* szPath, const char* szText, int blWait) {
    if (!szPath || !szText) return -1;
    UniqueFd fd = OpenRecordFile(szPath);
    if (!fd) return -1;

    for (int refusals = 0; flock(fd.Get(), LOCK_EX | LOCK_NB) != 0;) {
        if (!blWait || refusals == kLockRetries) return -2;
        ++refusals;
        usleep(kLockPauseUs);
    }
    FlockGuard lock{fd.Get()};
    return WriteAll(fd.Get(), szText, strlen(szText)) == 0 ? 0 : -3;
}

void UPDTSetProgress(char chStatus, int value) {
    if (value > 100) value = 100;
    char szRecord[32];
    snprintf(szRecord, sizeof(szRecord), "%c:%d:      ", chStatus, value);
    szRecord[kProgressMax] = '\0';  // only the most negative values reach it
    (void)UPDTWriteFileLocked(UPDT_PROGRESS_FILE, szRecord, 1);  // a dropped record does not stop the update
}

int UPDTSetMessage(const char* szKey, const char* szValue) {
    // Another user could swap their own file for a FIFO, or rewrite what we
    // write: only a file of root's (or one made here) is written.
    if (!UPDTRootFileReady(UPDT_MESSAGE_FILE)) {
        LOG_E("Failed to open [%s], errno=%d", UPDT_MESSAGE_FILE, errno);
        return -1;
    }
    if (ALIBCFileSetKeyValue(UPDT_MESSAGE_FILE, szKey, szValue, "%s=\"%s\"\n") < 0) {
        LOG_E("Failed to ALIBCFileSetKeyValue" ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return -1;
    }
    return 0;
}
