// The system-state dump: a snapshot of the processes in uninterruptible
// sleep, taken around the flushes of a boot image install.
#pragma once

// The dump tool of the appliance and its argument.
inline constexpr char ARDO_SYSTEM_DUMP_TOOL[] = "/usr/ardo/sbin/ardo_system_dump";
inline constexpr char ARDO_SYSTEM_DUMP_ARG[] = "DState";

// Runs the tool with "DState" and waits for it. 0 whatever it exits with;
// the negative result of the run when the tool could not be run at all.
[[nodiscard]] int ARDOSysStatusDump();
