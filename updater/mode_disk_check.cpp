#include "updater/mode_disk_check.h"

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "updater";
}  // namespace

int UPDTRunDiskCheck() {
    LOG_E("The disk version check is not available yet");
    return -1;
}
