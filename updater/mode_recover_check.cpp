#include "updater/mode_recover_check.h"

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "updater";
}  // namespace

int UPDTRunRecoverCheck() {
    LOG_E("The recover patch check is not available yet");
    return -1;
}
