// Run modes -k pre and -k post: the upgrade hooks of each phase.
#pragma once

// Each returns the exit status of the hook run.
int UPDTRunPreHooks();
int UPDTRunPostHooks();
