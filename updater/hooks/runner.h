// updater/hooks: the -k mode: the runner of the hook tables (this header),
// the hooks' declarations (hooks.h) and the hooks themselves: cluster,
// KPTI, vault (key store) and device key.
//
// The upgrade hooks: version-specific work run just before the new system is
// staged (pre-update) or right after it (post-update), from compiled-in
// tables. Each hook runs in its own child process with its standard streams
// on "/dev/null".
#pragma once

#include <cstdint>

enum {
    HOOK_TYPE_SOFT = 1,   // a failure is logged and ignored
    HOOK_TYPE_HARD = 2,   // in the pre phase a failure stops the run
};

enum {
    HOOK_PHASE_PRE = 1,
    HOOK_PHASE_POST = 2,
};

struct UpgradeHook {
    // 0: always run; otherwise the highest installed build number for which
    // the hook runs (compared as unsigned).
    uint32_t version;
    // The work; 0 means success. A table ends with an entry without action.
    int32_t (*action)();
    int32_t type;   // HOOK_TYPE_*
};

extern const UpgradeHook g_rgPreUpdateHooks[];
extern const UpgradeHook g_rgPostUpdateHooks[];

// Runs the table of the phase (HOOK_PHASE_PRE, anything else is the post
// phase) for the installed build of "/etc.defaults/VERSION". Returns the exit
// status for the run mode: 0, or the result of the hard pre-update hook that
// stopped the run.
[[nodiscard]] int RunUpgradeHooks(int phase);

// Runs rgHooks (ended by an entry without action) for installed build
// buildnum as RunUpgradeHooks does for the phase.
[[nodiscard]] int RunUpgradeHookTable(const UpgradeHook* rgHooks, int phase, int buildnum);

// Runs one entry if its version admits buildnum. 0 when skipped or
// successful, else the hook's result; -1 for a missing entry.
[[nodiscard]] int ExecHookAction(const UpgradeHook* pHook, int buildnum);

// Runs action in a child process with its standard streams on "/dev/null".
// Returns the child's exit status (the low 8 bits of the action's result,
// so -1 arrives as 255), 128 + the signal number for a child ended by a
// signal, or -1 when the child could not be created.
[[nodiscard]] int ForkHookAction(int32_t (*action)());
