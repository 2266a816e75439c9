// Run mode -d in network install: checks the system installed on the disk
// against the patch whose directory the volume path holds.
#pragma once

// Returns the exit status.
int UPDTRunDiskCheck();
