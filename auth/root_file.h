// auth/root_file: reads a small file that only root may have written, in a
// directory chain that only root may change: the appliance's trust store and
// rollback floor. Another user who could write or replace such a file, or
// remove it from a directory they may write, could turn authentication off;
// so anything short of root's, closed to others, fails closed.
#pragma once

#include <cstddef>
#include <string>

enum class AuthRootRead {
    kAbsent,  // the file (or a directory on its way) does not exist
    kRead,
    kFailed,  // present but not trustworthy; the reason says why
    kUnreadable,  // trustworthy, but its bytes cannot be read or exceed the bound; the reason says why
};

// Reads szFile (an absolute path inside the absolute directory szDir) into
// *pText: every directory from "/" down to szDir must be a real directory of
// root's that group and others may not write, and the file a regular file
// of root's (never a link) that group and others may not write, of at most
// maxBytes. A file that passes those checks but cannot be opened or read
// (an I/O error) or is larger is kUnreadable: a caller that must fail
// closed treats it as kFailed.
[[nodiscard]] AuthRootRead AuthReadRootFile(const char* szDir, const char* szFile, size_t maxBytes,
                                            std::string* pText, std::string* pReason);
