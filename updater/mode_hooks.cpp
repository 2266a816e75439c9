/*
 * Maps each hook mode to RunUpgradeHooks with its phase.
 */
#include "updater/mode_hooks.h"

#include "updater/updater_hook.h"

int UPDTRunPreHooks() { return RunUpgradeHooks(HOOK_PHASE_PRE); }

int UPDTRunPostHooks() { return RunUpgradeHooks(HOOK_PHASE_POST); }
