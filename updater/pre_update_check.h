// The pre-update check run (-p): every compatibility check in a fixed
// order, the blocking ones first, leaving the report file of
// updater/precheck_report.h for the caller.
#pragma once

// Reads the language code and the program path of the run options. Returns
// the exit status: 0 when nothing was found or on the passive node of a
// running cluster, else 62.
[[nodiscard]] int UPDTPreUpdateCheck();
