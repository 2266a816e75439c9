#include "updater/mode_pre_check.h"

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "updater";
}  // namespace

int UPDTRunPreCheck() {
    LOG_E("The pre-update check is not available yet");
    return -1;
}
