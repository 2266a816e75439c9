// Run mode: the full update of the installed system from the patch in the
// program's own directory.
#pragma once

// szProgram is the first command-line word (the program's own path).
// Returns the exit status of the update.
int UPDTRunFullUpdate(const char* szProgram);
