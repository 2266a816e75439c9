// The system files of a patch that the recovery copy for system migration
// keeps.
#pragma once

#include <cstddef>

// One name of the file list, terminator included.
inline constexpr size_t UPDT_PATCH_FILE_NAME_SIZE = 256;
// Entries of the list the recovery copy uses.
inline constexpr int UPDT_PATCH_FILE_MAX = 32;
// The one directory of a patch that is listed.
inline constexpr char UPDT_SAS_TOOL_DIR[] = "sas_fw_upgrade_tool";

// Results besides 0.
enum {
    UPDT_LIST_BAD_PARAMETER = -1,
    UPDT_LIST_OPEN_FAILED = -5,
    UPDT_LIST_NO_SPACE = -7,
};

// Fills rgszPathInfo (cbPathInfo bytes, entries of 256 bytes) with the names
// of szDir's regular files, except the archives, checksum, signature and
// tools that are not system files, and with "sas_fw_upgrade_tool" when it is
// a directory; in directory order, each cut at 255 characters. Symbolic
// links, other directories and entries of unknown type are left out.
// *pcFiles is set to 0 first and counts the names stored, also on failure.
// Returns 0, or UPDT_LIST_BAD_PARAMETER (missing argument or size 0),
// UPDT_LIST_OPEN_FAILED (directory cannot be opened) or UPDT_LIST_NO_SPACE
// (a name does not fit in the table).
[[nodiscard]] int UPDTListPatchFiles(const char* szDir, char (*rgszPathInfo)[UPDT_PATCH_FILE_NAME_SIZE],
                                     size_t cbPathInfo, int* pcFiles);
