#include "updater/mode_hooks.h"

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "updater";
}  // namespace

int UPDTRunPreHooks() {
    LOG_E("The pre-update hooks are not available yet");
    return -1;
}

int UPDTRunPostHooks() {
    LOG_E("The post-update hooks are not available yet");
    return -1;
}
