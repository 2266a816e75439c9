/*
 * Logs that the full update is not available and returns -1.
 */
#include "updater/mode_full_update.h"

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "updater";
}  // namespace

int UPDTRunFullUpdate(const char* /*szProgram*/) {
    LOG_E("The full update is not available yet");
    return -1;
}
