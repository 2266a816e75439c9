// Flushing file-system buffers to disk, with a system-state dump around it.
#pragma once

// Runs "/bin/sync"; with blDump set, the system-state dump runs before and
// after. 0, or the negative result of the step that could not be run.
[[nodiscard]] int ARDOSyncCmd(int blDump);
