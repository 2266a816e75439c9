// The generic yes test of the factory system information file.
#include <strings.h>

#include "corelib/file_key_value.h"

namespace {
constexpr char kInfoFile[] = "/etc.defaults/ardoinfo.conf";
// Room for "yes" in any case; a longer value does not fit and answers no.
constexpr int kYesValueSize = 5;
}  // namespace

int ALIBCConfIsYes(const char* szKey) {
    if (!szKey) return 0;
    char szValue[kYesValueSize] = {};
    if (ALIBCFileGetKeyValue(kInfoFile, szKey, szValue, sizeof(szValue), 0) <= 0) return 0;
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}
