// Flushing the root file system at the end of an update, so that the update
// log, the staged files and the checksum files reach the disk before the
// machine is restarted.
#pragma once

// Opens "/" read-only and flushes its file system (syncfs). 0, or -1 after
// logging "Open failed: %m" or "Failed syncfs: %m".
[[nodiscard]] int UPDTSyncRootFs();
