// Run mode -d in network install: checks the system installed on the disk
// against the patch whose directory the volume path holds.
#pragma once

#include "updater/common/run_context.h"

// Returns the exit status: 0 when the system on the disk may take the patch
// (or there is none), 5 when the root partition cannot be mounted, 3 for a
// patch directory others can change, 40 for a patch that is not authentic
// (with a trust store), else the cause of the version or upgrade rule.
int UPDTRunDiskCheck(const UPDT_RUN_CONTEXT& ctx);
