#include <cstdio>
#include <cstring>
#include <memory>

#include "corelib/file_stream.h"
#include "corelib/hw_version.h"
#include "corelib/log.h"
#include "corelib/proc_io.h"

namespace {
constexpr char kUnit[] = "hw_version_get";

}  // namespace

int ALIBCGetHwVersion(char* szBuf, int cbBuf) {
    if (!szBuf || cbBuf < 1) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile file = OpenForReading(ALIBC_HW_VERSION_FILE, ALIBC_ERR_OPEN, kUnit);
    if (!file) return -1;
    memset(szBuf, 0, static_cast<size_t>(cbBuf));
    if (!ALIBCProcFgets(szBuf, cbBuf, file.get()) || szBuf[0] == '\0') {
        szBuf[0] = '\0';
        ALIBC_ERR(ALIBC_ERR_READ);
        return -1;
    }
    // The kernel ends its line with a newline; the model name is the text
    // before it, and a "-j" suffix marks a variant of the same model.
    szBuf[strcspn(szBuf, "\n")] = '\0';
    if (char* suffix = strstr(szBuf, "-j")) *suffix = '\0';
    return 0;
}
