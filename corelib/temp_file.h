// A temporary file that is removed unless the caller commits it.
//
// The usual life: Create() beside the final name, write, sync, rename over
// the final name, then Commit(); every early return removes the file.
#pragma once

#include <string>

#include "corelib/unique_fd.h"

class TempFile {
public:
    TempFile() = default;
    ~TempFile() { Remove(); }
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates a new file from szTemplate (ending in "XXXXXX"), open for
    // reading and writing, close-on-exec, mode 0600. Removes a file this
    // guard held before. 0, or -1 with errno.
    [[nodiscard]] int Create(const std::string& templ);

    // Takes charge of a file the caller made under its own name.
    void Adopt(std::string path);

    const std::string& Path() const { return path_; }
    // The descriptor from Create() (-1 once released or for an adopted file).
    int Fd() const { return fd_.Get(); }
    // Hands the descriptor over (to fdopen, say); the file stays guarded.
    int ReleaseFd() { return fd_.Release(); }
    void CloseFd() { fd_.Reset(); }

    // The file has been renamed into place (or is kept on purpose): it is no
    // longer removed.
    void Commit() {
        fd_.Reset();
        path_.clear();
    }
    // Closes and removes the file now (errno is kept).
    void Remove();

private:
    std::string path_;
    UniqueFd fd_;
};
