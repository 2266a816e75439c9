// Run mode -f: the factory partition update, run from inside the patch
// directory (the parser has entered it).
#pragma once

// Returns the exit status.
int UPDTRunFactoryUpdate();
