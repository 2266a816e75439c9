#include "corelib/error_log_set.h"

#include <cstdio>
#include <unistd.h>

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "error_log_set";

struct ErrorState {
    int code = 0;
    const char* file = nullptr;
    int line = 0;
};
thread_local ErrorState g_err;
}  // namespace

void ALIBCErrSet(int code, const char* szFile, int line) {
    g_err.code = code;
    g_err.file = szFile;
    g_err.line = line;
}

int ALIBCErrGet() { return g_err.code; }
const char* ALIBCErrGetFile() { return g_err.file; }
int ALIBCErrGetLine() { return g_err.line; }

int ALIBCErrorLogSet(const char* szPath, const char* szText) {
    if (!szPath || !szText) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    FILE* fp = fopen(szPath, "a+e");
    if (!fp) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    int ret = 0;
    // The stream buffers the text, so a write that cannot reach the file only
    // shows at the flush: that counts as a failed write, not as success.
    if (fprintf(fp, "%s", szText) < 0 || fprintf(fp, "\n") < 0 || fflush(fp) != 0) {
        ALIBC_ERR(ALIBC_ERR_WRITE);
        ret = -1;
    }
    fsync(fileno(fp));  // a failed sync is not reported
    fclose(fp);
    return ret;
}
