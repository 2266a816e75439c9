// Logging and error-recording conventions shared by every unit.
//
// A unit defines, before using the macros, its own name as it appears in log
// lines:
//     static constexpr char kUnit[] = "file_get_key_value";
// A source file that holds several units (a family of operations) names each
// one and passes it to the *_IN forms:
//     constexpr char kUnitListInsert[] = "list_insert";
//     ALIBC_ERR_IN(kUnitListInsert, ALIBC_ERR_BAD_PARAMETER);
// Diagnostics go to the system log at error priority with the prefix
// "<unit>:<line> ". A failed library call appends the recorded error triple
// with ALIBC_ERR_FMT / ALIBC_ERR_ARGS.
#pragma once

#include <syslog.h>

#include "corelib/error_log_set.h"

#define ALIBC_ERR_FMT "[0x%04X %s:%d]"
#define ALIBC_ERR_ARGS ALIBCErrGet(), (ALIBCErrGetFile() ? ALIBCErrGetFile() : "(none)"), ALIBCErrGetLine()

// Records a failure of the given unit at the current line.
#define ALIBC_ERR_IN(unit, code) ALIBCErrSet((code), (unit), __LINE__)
// Records a failure of the current unit at the current line.
#define ALIBC_ERR(code) ALIBC_ERR_IN(kUnit, code)

// System log line at the given priority with the unit:line prefix.
#define NAOS_LOG_IN(unit, prio, fmt, ...) syslog((prio), "%s:%d " fmt, (unit), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define LOG_E_IN(unit, fmt, ...) NAOS_LOG_IN(unit, LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_I_IN(unit, fmt, ...) NAOS_LOG_IN(unit, LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_D_IN(unit, fmt, ...) NAOS_LOG_IN(unit, LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)

#define NAOS_LOG(prio, fmt, ...) NAOS_LOG_IN(kUnit, prio, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_E(fmt, ...) NAOS_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_I(fmt, ...) NAOS_LOG(LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_D(fmt, ...) NAOS_LOG(LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
