#include "updater/mode_factory_update.h"

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "updater";
}  // namespace

int UPDTRunFactoryUpdate() {
    LOG_E("The factory partition update is not available yet");
    return -1;
}
