#include <fcntl.h>
#include <unistd.h>

#include "corelib/file_util.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_touch";
}  // namespace

int ALIBCFileTouch(const char* szPath) {
    if (!szPath) {
        LOG_E("Bad parameters");
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (ALIBCFileIsRegFile(szPath)) return 0;
    // Markers mostly live in the world-writable "/tmp": a link planted under
    // the marker's name must not make us create a file elsewhere, and a FIFO
    // must not block us. Nothing is truncated: the file is either new or not
    // a regular one.
    int fd = open(szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        LOG_E("file exist: %s, errno=%m", szPath);
        return -1;
    }
    close(fd);
    return 0;
}
