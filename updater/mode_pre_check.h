// Run mode -p: the pre-update compatibility checks and their report.
#pragma once

// Reads the language code and the program path of the run options.
// Returns the exit status.
int UPDTRunPreCheck();
