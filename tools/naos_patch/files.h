// File helpers of naos-patch: bounded reads and new files that appear
// whole or not at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace naospatch {

// The whole content of a regular file (not through a link), at most
// maxBytes; "-" reads standard input (once in a run, see ClaimStdin). The
// file's mode goes to *pMode when asked. ToolError(kExitInput) naming the
// file and the reason.
std::string ReadSmallFile(const std::string& path, size_t maxBytes, mode_t* pMode = nullptr);

// Writes a new file: a temporary file beside it, synced, given mode, then
// linked into place so that an existing file of that name is never
// replaced (ToolError(kExitExists)). Other failures: ToolError(kExitFailed).
void WriteNewFile(const std::string& path, const std::string& content, mode_t mode);

// An output the user names: "-" writes content to standard output, any
// other name is a new file as WriteNewFile makes it.
void WriteOutput(const std::string& path, const std::string& content, mode_t mode);

// Replaces path with content atomically (temporary file, fsync, rename,
// fsync of the directory), with mode.
void ReplaceFile(const std::string& path, const std::string& content, mode_t mode);

// Flushes a directory's entries.
void SyncDir(const std::string& dir);

// The directory part of a path ("." for a bare name).
std::string DirOf(const std::string& path);

// A patch under construction: a hidden directory beside the output
// (".NAME.XXXXXX", or ".NAME.TAG.XXXXXX" for a working directory), removed
// with everything in it unless it was renamed into place.
class PatchTempDir {
public:
    explicit PatchTempDir(const std::string& output, const std::string& tag = "");
    ~PatchTempDir();
    PatchTempDir(const PatchTempDir&) = delete;
    PatchTempDir& operator=(const PatchTempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Renames the directory to output, which must still not exist
    // (ToolError(kExitExists) otherwise), and syncs both directories.
    void CommitAs(const std::string& output);

private:
    std::string path_;
};

}  // namespace naospatch
