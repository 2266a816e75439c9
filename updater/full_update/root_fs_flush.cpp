/*
 * Flushes whole file systems through a descriptor open on them, with one shared helper turning a
 * failed open or syncfs into a log line and -1.
 */
#include "updater/full_update/root_fs_flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "corelib/log.h"
#include "corelib/unique_fd.h"

namespace {
constexpr char kUnit[] = "updater_util";

int SyncFsOf(const UniqueFd& fd) {
    if (!fd) {
        LOG_E("Open failed: %m");
        return -1;
    }
    if (syncfs(fd.Get()) != 0) {
        LOG_E("Failed syncfs: %m");
        return -1;
    }
    return 0;
}
}  // namespace

int UPDTSyncRootFs() {
    return SyncFsOf(UniqueFd(open("/", O_RDONLY | O_CLOEXEC)));
}

int UPDTSyncVolumeFs(const char* szVolume) {
    UniqueFd volume(open(szVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A volume that is not there holds nothing of this run.
    if (!volume && errno == ENOENT) return 0;
    struct stat vol {}, root {};
    // Equal device numbers mean the volume lies on the root file system; if either stat fails, the
    // volume is flushed anyway.
    if (volume && fstat(volume.Get(), &vol) == 0 && stat("/", &root) == 0 && vol.st_dev == root.st_dev) return 0;
    return SyncFsOf(volume);
}
