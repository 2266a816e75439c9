// Flushing the file systems an update wrote at the end of the run, so that
// the update log, the staged files and the checksum files reach the disk
// before the machine is restarted.
#pragma once

// Opens "/" read-only and flushes its file system (syncfs). 0, or -1 after
// logging "Open failed: %m" or "Failed syncfs: %m".
[[nodiscard]] int UPDTSyncRootFs();

// The same for the file system that holds szVolume (the staged archives and
// their checksum file, the backup directory); nothing when that is the root
// file system, already flushed, or it does not exist. 0 or -1 after logging the same lines.
int UPDTSyncVolumeFs(const char* szVolume);
