// The hardware version of the appliance, as the platform's kernel reports it.
#pragma once

// The kernel file that names the model.
inline constexpr char ALIBC_HW_VERSION_FILE[] = "/proc/sys/kernel/ardo_hw_version";

// Copies the first line of the hardware version file into szBuf (cbBuf bytes,
// the text cut at cbBuf - 1 characters), without its line end and cut before
// the first "-j". Returns 0, or -1 for a missing buffer
// (ALIBC_ERR_BAD_PARAMETER), a file that cannot be opened (ALIBC_ERR_OPEN)
// or an empty read (ALIBC_ERR_READ).
[[nodiscard]] int ALIBCGetHwVersion(char* szBuf, int cbBuf);
