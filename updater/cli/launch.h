// The two modes of the installed updater that the upgrade machinery uses
// before a patch runs, recognised before the option parse:
//   updater --verify PATCHDIR           verify only
//   updater --launch PATCHDIR [ARGS...] verify, then run PATCHDIR/updater
// The launch runs the patch's program from a sealed in-memory copy of the
// very bytes that were verified (never from its path again), with argv[0]
// "PATCHDIR/updater" so that it finds its patch directory as when started by
// its path. Without a trust store nothing is verified and the launch runs
// the program by its path, as before.
#pragma once

#include <optional>

inline constexpr char UPDT_VERIFY_MODE[] = "--verify";
inline constexpr char UPDT_LAUNCH_MODE[] = "--launch";

// The exit status of a --verify or --launch command line; none for any
// other command line. --verify answers 0, 40 (refused) or 3 (the directory
// cannot be opened); --launch returns only when it does not run the program
// (40, 3, or -1 when the program cannot be started).
std::optional<int> UPDTRunLaunchModes(int argc, char* argv[]);
