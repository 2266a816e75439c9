// The open-for-reading shared by the readers of configuration and state files.
#include <cerrno>

#include "corelib/error_log_set.h"
#include "corelib/file_stream.h"

UniqueFile OpenForReading(const char* szPath, int errCode, const char* szUnit, std::source_location where) {
    UniqueFile fp(fopen(szPath, "re"));
    if (!fp) {
        int err = errno;
        ALIBCErrSet(errCode, szUnit, static_cast<int>(where.line()));
        errno = err;
    }
    return fp;
}
