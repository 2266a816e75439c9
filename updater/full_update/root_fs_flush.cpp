#include "updater/full_update/root_fs_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include "corelib/log.h"
#include "corelib/unique_fd.h"

namespace {
constexpr char kUnit[] = "updater_util";
}  // namespace

int UPDTSyncRootFs() {
    UniqueFd root(open("/", O_RDONLY | O_CLOEXEC));
    if (!root) {
        LOG_E("Open failed: %m");
        return -1;
    }
    if (syncfs(root.Get()) != 0) {
        LOG_E("Failed syncfs: %m");
        return -1;
    }
    return 0;
}
