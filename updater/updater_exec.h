// Running the standard tools for the engine, and the installed system's root
// partition at "/tmpRoot".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

inline constexpr char UPDT_ROOT_MOUNT[] = "/tmpRoot";

// Runs argv[0] (an absolute path) with the vector and waits. 0 when it
// exited with status 0; -1 otherwise, also when it could not be started or
// ended by a signal, with the line "failed to execute cmd=[...]" logged.
// With szOutFile its standard output goes to that file (created or
// truncated, never through a symbolic link); other streams are inherited.
[[nodiscard]] int UPDTExecute(const std::vector<std::string>& argv, const char* szOutFile = nullptr);

// Runs argv[0] (an absolute path) with the vector and waits: standard output
// on szOutFile when given (created or truncated, never through a symbolic
// link), standard output and error on "/dev/null" when quiet, otherwise
// inherited. The raw wait status, or -1 when it could not be started.
int UPDTSpawnWait(const std::vector<std::string>& argv, const char* szOutFile = nullptr, bool quiet = false);

// The argument vector as one line, for log texts.
std::string UPDTCommandText(const std::vector<std::string>& argv);

// The device of the installed system's root partition: "/dev/md0" on RAID
// models, else "/dev/sda5" on kel models, else "/dev/sda1". 0, or -1 for a
// missing buffer or size 0.
[[nodiscard]] int ARDODiskSysDevicePathGet(char* szDevPath, size_t cbDevPath);

// Mounts szDevice at "/tmpRoot" (0 when already mounted there). Otherwise
// the non-zero status of the failed step.
[[nodiscard]] int UPDTMountRoot(const char* szDevice);

// Unmounts szMountPoint: forced in network install, recursive otherwise.
// The tool's exit status (0 on success).
int UPDTUmount(const char* szMountPoint);
