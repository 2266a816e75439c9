// The command line and the run modes: the start of every run, the parse of
// the options into the run context, the environment the run finds and the
// one choice of the mode (-h, -f, -b, the checks, the hooks and the full
// update). Each mode lives in the folder of its concern.
#pragma once

#include "updater/cli/options.h"
#include "updater/common/run_context.h"

// Everything a run does; returns the exit status of the chosen mode.
int UPDTMain(int argc, char* argv[]);

// Start of every run: reads the eMMC boot flag, logs the start to the
// system log and the update log, and sets the option defaults in *pOpts.
void UPDTStartRun(UPDT_RUN_OPTIONS* pOpts);

// Sets the network-install flag ("/initrd" absent) and, in network install,
// runs the installed system's NCQ script when it is there.
void UPDTDetectEnvironment(UPDT_RUN_CONTEXT& ctx);

// Runs the one mode the parse chose and returns its exit status. The modes
// that end the parse (-h, -f, -b, an invalid command line) run before the
// environment is detected, as the parse left the context.
int UPDTRunMode(UPDT_PARSE_END end, const UPDT_RUN_OPTIONS& opts, UPDT_RUN_CONTEXT& ctx);
