#include "updater/common/log.h"

#include <fcntl.h>
#include <sys/file.h>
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
    // Never through a symbolic link: the fixed names live in "/tmp".
    UniqueFd fd(open(szPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) fd.Reset(open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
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
    if (ALIBCFileSetKeyValue(UPDT_MESSAGE_FILE, szKey, szValue, "%s=\"%s\"\n") < 0) {
        LOG_E("Failed to ALIBCFileSetKeyValue" ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return -1;
    }
    return 0;
}
