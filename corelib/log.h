// Logging and error-recording conventions shared by every unit.
//
// A unit defines, before including this header or at least before using the
// macros, its own name as it appears in log lines:
//     static constexpr char kUnit[] = "file_get_key_value";
// Diagnostics go to the system log at error priority with the prefix
// "<unit>:<line> ". A failed library call appends the recorded error triple
// with ALIBC_ERR_FMT / ALIBC_ERR_ARGS.
#pragma once

#include <syslog.h>

#include "corelib/error_log_set.h"

#define ALIBC_ERR_FMT "[0x%04X %s:%d]"
#define ALIBC_ERR_ARGS ALIBCErrGet(), (ALIBCErrGetFile() ? ALIBCErrGetFile() : "(none)"), ALIBCErrGetLine()

// Records a failure of the current unit at the current line.
#define ALIBC_ERR(code) ALIBCErrSet((code), kUnit, __LINE__)

// System log line at the given priority with the unit:line prefix.
#define NAOS_LOG(prio, fmt, ...) syslog((prio), "%s:%d " fmt, kUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define LOG_E(fmt, ...) NAOS_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_I(fmt, ...) NAOS_LOG(LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_D(fmt, ...) NAOS_LOG(LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
