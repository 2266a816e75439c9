// Run mode -d in network install: checks the system installed on the disk
// against the patch whose directory the volume path holds.
#pragma once

#include "updater/common/run_context.h"

// Returns the exit status.
int UPDTRunDiskCheck(const UPDT_RUN_CONTEXT& ctx);
