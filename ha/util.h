// Logging of the cluster library and this node's cluster host name.
#pragma once

#include <syslog.h>

// Logs the formatted text at prio through the system log, with the process
// id in each line and the console as fallback (facility user, default
// identity). The library's texts begin "[HA-<level>] <unit>:<line>: ".
void HALog(int prio, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

// Lines of the cluster library; the unit defines kUnit.
#define HA_LOG_ERR(fmt, ...) \
    HALog(LOG_ERR, "[HA-%s] %s:%d: " fmt, "ERROR", kUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define HA_LOG_INFO(fmt, ...) \
    HALog(LOG_INFO, "[HA-%s] %s:%d: " fmt, "INFO", kUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Size of a host-name buffer of the cluster library.
inline constexpr int kHAHostNameSize = 64;

// This node's name in the cluster into szName (kHAHostNameSize bytes): the
// first line of "/tmp/.ha.hostname.original" or else of
// "/var/lib/ha/ha.hostname.original" when that is not empty, otherwise the
// system host name cut at the first "." (read under the host-name lock).
// Returns 1 with a name, 0 when it is empty, -1 on failure (error state set:
// ALIBC_ERR_LOCK, ALIBC_ERR_SYSCALL, ALIBC_ERR_BAD_PARAMETER).
[[nodiscard]] int HAGetLocalHostName(char* szName);
