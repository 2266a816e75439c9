#include "updater/common/planted_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "corelib/file_stream.h"
#include "corelib/unique_fd.h"

namespace {
// Mode of the files made for the key-value writer.
constexpr mode_t kRootFileMode = 0644;
}  // namespace

bool UPDTRootFileReady(const char* szPath) {
    UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRootFileMode));
    if (fd) return fchmod(fd.Get(), kRootFileMode) == 0;
    if (errno != EEXIST) return false;
    // Not waiting for a writer: a FIFO or a directory is refused (EINVAL).
    struct stat st;
    if (!OpenRegularFile(szPath, &st)) return errno == ELOOP;
    if (st.st_uid != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}
