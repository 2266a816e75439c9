// The standard tools the system runs by absolute path (never through a PATH
// search), and the child preparations of the copies it makes with them.
#pragma once

#include "corelib/proc_fork.h"

inline constexpr char kToolCp[] = "/bin/cp";
inline constexpr char kToolMv[] = "/bin/mv";
inline constexpr char kToolRm[] = "/bin/rm";
inline constexpr char kToolMkdir[] = "/bin/mkdir";
inline constexpr char kToolMount[] = "/bin/mount";
inline constexpr char kToolUmount[] = "/bin/umount";
inline constexpr char kToolGrep[] = "/bin/grep";
inline constexpr char kToolSed[] = "/bin/sed";
inline constexpr char kToolTar[] = "/bin/tar";
inline constexpr char kToolSh[] = "/bin/sh";
inline constexpr char kToolSync[] = "/bin/sync";
inline constexpr char kToolXz[] = "/usr/bin/xz";
inline constexpr char kToolCksum[] = "/usr/bin/cksum";
inline constexpr char kToolRsync[] = "/usr/bin/rsync";
inline constexpr char kToolSfdisk[] = "/sbin/sfdisk";

// A copy with the standard preparations (0xBB).
inline constexpr unsigned int kCopyFlagsStandard = ALIBC_PROC_STANDARD;
// The standard preparations without the move to "/" (0xAB): for copies whose
// relative paths name files of the patch directory, the working directory.
inline constexpr unsigned int kCopyFlagsInPatchDir = ALIBC_PROC_STANDARD & ~ALIBC_PROC_CHDIR_ROOT;
static_assert(kCopyFlagsStandard == 0xBB && kCopyFlagsInPatchDir == 0xAB);
