// updater/precheck: the -p mode: the run (this header), the hard and soft
// checks (checks.h, hard.cpp, soft.cpp, volume.cpp, disk_db.cpp) and the
// report file with its texts (report.h).
//
// The pre-update check run (-p): every compatibility check in a fixed
// order, the blocking ones first, leaving the report file of
// updater/precheck/report.h for the caller.
#pragma once

#include "updater/common/run_context.h"

// Reads the language code and the program path of the context. Returns
// the exit status: 0 when nothing was found or on the passive node of a
// running cluster, 40 for a patch that is not authentic (with a trust
// store; nothing of it is read then), 3 for a patch directory others can
// change, else 62.
[[nodiscard]] int UPDTPreUpdateCheck(const UPDT_RUN_CONTEXT& ctx);
