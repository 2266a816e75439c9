// Creating a directory with all its missing parents.
#pragma once

#include <sys/types.h>

// Error codes of ARDOFSMkdirP beyond those of the error state.
enum {
    ARDO_ERR_EXISTS_NOT_DIR = 0x0800,   // the last component exists and is no directory
    ARDO_ERR_NOT_DIR = 0xA100,          // a parent component is no directory
    ARDO_ERR_MKDIR = 0x3C00,            // creating a component failed
};

// Creates szPath and its missing parents. mode -1 means 0777 under the
// process umask; any other mode is applied exactly. uid and gid both -1 leave
// the owner alone; one of them -1 stands for the effective id. A component
// that exists and is no directory fails (EEXIST for the last, ENOTDIR for a
// parent) unless replaceNonDir, which removes it and creates the directory.
// pErrPos (optional) receives the offset in szPath of the separator or end
// that ends the failing component, or strlen(szPath) on success. 0 or -1.
[[nodiscard]] int ARDOFSMkdirP(const char* szPath, int* pErrPos, int replaceNonDir, uid_t uid, gid_t gid,
                               int mode);
