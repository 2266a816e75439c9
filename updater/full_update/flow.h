// The full update: the patch in the program's own directory taken from
// admission to completion, stage by stage, with one exit path. The folder
// holds the stages that belong to the full update only: the patch
// directory, admission (capacity), staging onto the volume, the recovery
// copy, the patch file list, the post-update actions and the root file
// system flush.
#pragma once

#include "updater/common/run_context.h"

// The context's program names the patch directory, which the update enters
// and records in the context. Returns the exit status of the update.
int UPDTRunFullUpdate(UPDT_RUN_CONTEXT& ctx);
