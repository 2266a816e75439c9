// The open-for-reading shared by the readers of configuration and state files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "corelib/error_log_set.h"
#include "corelib/file_stream.h"
#include "corelib/unique_fd.h"

namespace {
// Opens szPath for reading. Many of these files live where others may plant
// a FIFO or a link to a device under their name: the open does not wait for
// a writer, and only a regular file (or a directory, whose read then fails
// as it always did) is handed on. O_NONBLOCK means nothing for those.
UniqueFile OpenReadable(const char* szPath) {
    UniqueFd fd(open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return nullptr;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    UniqueFile fp(fdopen(fd.Get(), "r"));
    if (fp) (void)fd.Release();  // the stream owns it now
    return fp;
}
}  // namespace

UniqueFile OpenForReading(const char* szPath, int errCode, const char* szUnit, std::source_location where) {
    UniqueFile fp = OpenReadable(szPath);
    if (!fp) {
        int err = errno;
        ALIBCErrSet(errCode, szUnit, static_cast<int>(where.line()));
        errno = err;
    }
    return fp;
}
