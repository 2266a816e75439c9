// The opens-for-reading shared by the readers of configuration, state and
// checksum files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "corelib/error_log_set.h"
#include "corelib/file_stream.h"
#include "corelib/unique_fd.h"

namespace {
// Opens szPath for reading without waiting for a writer: files are read
// where others may plant a FIFO or a link to a device under their name. Only
// a regular file (or, with blDirToo, a directory) is handed on; O_NONBLOCK
// means nothing for those.
UniqueFile OpenStream(const char* szPath, int extraFlags, bool blDirToo, struct stat* pSt) {
    UniqueFd fd(open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags));
    if (!fd) return nullptr;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) && !(blDirToo && S_ISDIR(st.st_mode))) {
        errno = EINVAL;
        return nullptr;
    }
    UniqueFile fp(fdopen(fd.Get(), "r"));
    if (!fp) return nullptr;
    (void)fd.Release();  // the stream owns it now
    if (pSt) *pSt = st;
    return fp;
}
}  // namespace

UniqueFile OpenRegularFile(const char* szPath, struct stat* pSt) { return OpenStream(szPath, O_NOFOLLOW, false, pSt); }

UniqueFile OpenForReading(const char* szPath, int errCode, const char* szUnit, std::source_location where) {
    // A directory is handed on: its read then fails, as it always did.
    UniqueFile fp = OpenStream(szPath, 0, true, nullptr);
    if (!fp) {
        int err = errno;
        ALIBCErrSet(errCode, szUnit, static_cast<int>(where.line()));
        errno = err;
    }
    return fp;
}
