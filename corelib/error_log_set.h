// Per-thread error state of the platform library and the durable line append.
#pragma once

// Error codes recorded by the library. Multiples of 0x100.
enum {
    ALIBC_ERR_BUFFER_TOO_SMALL = 0x0100,
    ALIBC_ERR_OUT_OF_MEMORY = 0x0200,
    ALIBC_ERR_LOCK = 0x0400,
    ALIBC_ERR_UNLOCK = 0x0500,
    ALIBC_ERR_NO_SUCH_FILE = 0x0700,
    ALIBC_ERR_OPEN = 0x0900,
    ALIBC_ERR_READ = 0x0A00,
    ALIBC_ERR_WRITE = 0x0B00,
    ALIBC_ERR_BAD_PARAMETER = 0x0D00,
    ALIBC_ERR_NOT_FOUND = 0x2000,
    ALIBC_ERR_SECTION_NOT_FOUND = 0x2200,
    ALIBC_ERR_SEEK = 0x2600,
    ALIBC_ERR_STAT = 0x2700,
    ALIBC_ERR_RENAME = 0x2800,
    ALIBC_ERR_FAILED = 0x2A00,
    ALIBC_ERR_CKSUM_NO_DIR = 0x3100,
    ALIBC_ERR_CKSUM_OFFSET = 0x3200,
    ALIBC_ERR_CKSUM_MISMATCH = 0x3800,
    ALIBC_ERR_FORMAT = 0x4000,
    ALIBC_ERR_SYSCALL = 0x8100,
    ALIBC_ERR_FORK = 0x9700,
    ALIBC_ERR_LIST_TOO_LONG = 0xBF00,
    ALIBC_ERR_CLOSE = 0xE300,
};

// Records the last failure of this thread. Never fails.
void ALIBCErrSet(int code, const char* szFile, int line);
int ALIBCErrGet();
const char* ALIBCErrGetFile();
int ALIBCErrGetLine();

// Appends szText and a newline to szPath (created if missing), flushed and
// synced before returning. 0 on success, -1 on failure.
[[nodiscard]] int ALIBCErrorLogSet(const char* szPath, const char* szText);
