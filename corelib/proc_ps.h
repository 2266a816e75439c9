// Finding processes by name or through a pid file.
#pragma once

#include <sys/types.h>

// Processes whose command line (or else whose /proc stat line) contains
// szName. On the host, processes inside docker containers are not counted.
// Without rgPid: 1 at the first match, 0 when none. With rgPid (cPid >= 1):
// the matching pids in /proc order up to cPid, and their count. -1 on bad
// arguments or when /proc cannot be listed.
[[nodiscard]] int ALIBCProcPs(const char* szName, pid_t* rgPid, int cPid);

// 1 when ALIBCProcPs finds szName, else 0.
[[nodiscard]] int ALIBCProcIsAlive(const char* szName);

// The pid in szPath (one unsigned decimal number and a newline): the number,
// 0 when nothing parses, -1 when there is no path or the file cannot be opened.
[[nodiscard]] int ALIBCProcReadPidFile(const char* szPath);

// Sends sig to the process named by the pid file; 0 or -1 (ALIBC_ERR_OPEN for
// a pid of 0 or less, ALIBC_ERR_SYSCALL when kill fails).
[[nodiscard]] int ALIBCProcSignalByPidFile(const char* szPath, int sig);

// 1 when signal 0 reaches the process of the pid file, else 0.
[[nodiscard]] int ALIBCProcIsAliveByPidFile(const char* szPath);
