// updater/common: what several folders of the engine share: the update
// log, progress and message files (this header), tools run from argument
// vectors (exec.h), the installed system's root at "/tmpRoot" and its mount
// owner (root_mount.h), "/bin/sync" with the state dump (sync_tool.h), the
// run context (run_context.h), the patch directory (patch_dir.h), and the
// files of root's that the key-value writer may rewrite at a fixed name
// (planted_path.h).
//
// What the updater reports besides the system log: the update log, the
// progress file polled by the user interface, and the message file with
// user-facing explanations.
#pragma once

// The update log: "<%Y/%m/%d %H:%M:%S>\t<text>" lines, appended durably.
inline constexpr char UPDT_UPDATE_LOG[] = "/var/log/ardoupdate.log";
// The progress file: one record "<letter>:<value>:" and six spaces, written
// over the start of the file without truncating it.
inline constexpr char UPDT_PROGRESS_FILE[] = "/tmp/update.progress";
// The message file: key="value" lines.
inline constexpr char UPDT_MESSAGE_FILE[] = "/tmp/update.message";
// The key of the explanation shown when an update is refused.
inline constexpr char UPDT_MESSAGE_KEY_EXTRA[] = "extramsg";

// Appends one time-stamped entry to the update log. A missing text does
// nothing; a log that cannot be written is skipped.
void UPDTLog(const char* szText);

// Writes the progress record; a value above 100 is written as 100. Waits a
// few milliseconds at most for a reader's lock, then drops the record.
void UPDTSetProgress(char chStatus, int value);

// Writes szText at the start of szPath (created if missing, never truncated
// when it exists) under an exclusive non-blocking lock; with blWait the lock
// is tried 20 more times, 337 microseconds apart. A symbolic link in place
// of the file is not followed. Returns 0, -1 when the file can be neither
// opened nor created, -2 when the lock cannot be had, -3 when the write
// fails.
int UPDTWriteFileLocked(const char* szPath, const char* szText, int blWait);

// Sets szKey to szValue in the message file (key="value"). Logs a failure
// with the error triple and returns -1; 0 on success.
int UPDTSetMessage(const char* szKey, const char* szValue);
