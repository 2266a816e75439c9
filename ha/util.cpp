#include "ha/util.h"

#include <sys/file.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "corelib/error_log_set.h"
#include "corelib/file_lock.h"
#include "corelib/file_stream.h"
#include "corelib/log.h"
#include "corelib/root_owned.h"

namespace {
constexpr char kUnit[] = "util";

constexpr const char* kHostNameFiles[] = {"/tmp/.ha.hostname.original", "/var/lib/ha/ha.hostname.original"};
constexpr int kHostLockTimeout = 5;

// The first line of the first of the host-name files that exists, without
// its line end; empty when none exists or its line is empty. The name
// decides which configured host this node is, and the first file lies in
// "/tmp": a file counts only when root owns it and nobody else may write it
// (another user's file, a link or a FIFO counts as no file).
void ReadOriginalName(char* szName) {
    szName[0] = '\0';
    for (const char* szFile : kHostNameFiles) {
        UniqueFile fp = OpenRootOnlyFile(szFile);
        if (!fp) continue;
        if (fgets(szName, kHAHostNameSize, fp.get())) szName[strcspn(szName, "\n")] = '\0';
        else szName[0] = '\0';
        return;
    }
}

// The system host name cut at the first ".", read under the shared host-name
// lock. 0 or -1 with the error state set.
int ReadSystemName(char* szName) {
    if (ALIBCFileLock(ALIBC_LOCK_HOST | LOCK_SH | LOCK_NB, kHostLockTimeout) != 0) return -1;
    char buf[kHAHostNameSize] = {};
    int ret = 0;
    if (gethostname(buf, sizeof(buf)) != 0 || memchr(buf, '\0', sizeof(buf)) == nullptr) {
        ALIBC_ERR(ALIBC_ERR_SYSCALL);
        ret = -1;
    } else {
        buf[strcspn(buf, ".")] = '\0';
        memcpy(szName, buf, sizeof(buf));
    }
    (void)ALIBCFileUnlock(ALIBC_LOCK_HOST);
    return ret;
}
}  // namespace

void HALog(int prio, const char* szFormat, ...) {
    openlog(nullptr, LOG_PID | LOG_CONS, LOG_USER);
    va_list ap;
    va_start(ap, szFormat);
    vsyslog(prio, szFormat, ap);
    va_end(ap);
}

int HAGetLocalHostName(char* szName) {
    if (!szName) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        HA_LOG_ERR("Failed to get hostname." ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return -1;
    }
    ReadOriginalName(szName);
    if (szName[0] != '\0') return 1;
    if (ReadSystemName(szName) != 0) {
        szName[0] = '\0';
        HA_LOG_ERR("Failed to get hostname." ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return -1;
    }
    return szName[0] != '\0' ? 1 : 0;
}
