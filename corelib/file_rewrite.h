// Crash-safe replacement of a file through a temporary file beside it.
//
//   FileRewrite rw;
//   if (rw.Begin(path, &originalStat) < 0) return -1;   // "<path>.XXXXXX"
//   fputs(..., rw.Stream());
//   if (rw.Commit() < 0) return -1;                     // synced, renamed over
//
// The temporary file is created exclusively (it never follows a link planted
// under its name). Commit flushes and syncs it, gives it the owner, group and
// permission bits of the original (or the default mode when there is none),
// closes it and renames it over the path, then syncs the directory. Until
// Commit succeeds the destructor closes and removes the temporary file, so
// every failure leaves the original as it was. Failures are recorded in the
// error state: ALIBC_ERR_OPEN (temporary file), ALIBC_ERR_WRITE (flush, sync,
// owner, mode, close), ALIBC_ERR_RENAME.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

#include "corelib/temp_file.h"

class FileRewrite {
public:
    FileRewrite() = default;
    ~FileRewrite();
    FileRewrite(const FileRewrite&) = delete;
    FileRewrite& operator=(const FileRewrite&) = delete;

    // Creates the temporary file for szPath. pOriginal gives the owner,
    // group and mode to carry over; null means a new file with defaultMode
    // and the caller's owner. 0 on success, -1 on failure.
    [[nodiscard]] int Begin(const char* szPath, const struct stat* pOriginal, mode_t defaultMode = 0644);

    // The stream on the temporary file (valid between Begin and Commit).
    FILE* Stream() const { return fp_; }
    const std::string& TempPath() const { return temp_.Path(); }

    // Makes the new content durable and puts it in place. 0 or -1.
    [[nodiscard]] int Commit();

    // Drops the temporary file now (the destructor does the same).
    void Discard();

private:
    std::string path_;
    TempFile temp_;
    FILE* fp_ = nullptr;
    bool haveOriginal_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    mode_t mode_ = 0;
};
