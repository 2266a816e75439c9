// Running a program and waiting for its exit status.
#pragma once

#include "corelib/proc_fork.h"

// Runs szPath (no PATH search) with the vector (szPath, args..., NULL); the
// arguments end with a null pointer. The child is prepared with flags (never
// ALIBC_PROC_DETACH). Returns the exit status 0..255, or -1 with
// ALIBC_ERR_FAILED when the fork or the wait failed or the program ended by a
// signal. A program that cannot be started ends with status 255. Under a
// SIGCHLD action with SA_NOCLDWAIT the flag is lifted for the call.
[[nodiscard]] int ALIBCExecl(const char* szPath, unsigned int flags, ...);

// ALIBCExecl with the standard flags 0xBB and up to four arguments; the list
// ends at the first null pointer.
[[nodiscard]] int ALIBCExec(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3,
                            const char* szArg4);

// Runs szPath with the caller's complete vector (element 0 included).
// fWait != 0: standard streams on /dev/null, waits and returns as ALIBCExecl,
// except that a failed wait returns -1 and records nothing.
// fWait == 0: started detached; 0 once it runs, -1 if it could not be started.
[[nodiscard]] int ALIBCExecv(const char* szPath, char* const rgszArgv[], int fWait);
