// The driver of every run: start, command line, environment, run mode.
#pragma once

// Everything a run does; returns the exit status of the chosen mode.
int UPDTMain(int argc, char* argv[]);

// Start of every run: reads the eMMC boot flag, logs the start to the
// system log and the update log, and sets the option defaults.
void UPDTStartRun();

// Sets the network-install flag ("/initrd" absent) and, in network install,
// runs the installed system's NCQ script when it is there.
void UPDTDetectEnvironment();

// Runs the one mode the options choose and returns its exit status.
// szProgram is the first command-line word.
int UPDTRunMode(const char* szProgram);
