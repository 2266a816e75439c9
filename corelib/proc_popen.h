// Programs started with a pipe to their output or input.
#pragma once

#include <sys/types.h>

#include <cstdio>

// One open stream of ALIBCPopen. The records form one process-wide list,
// newest first, guarded by a lock; the fork happens under the lock so that
// the pid is set before any other thread sees the record.
struct PopenEntry {
    FILE* pStream;
    pid_t pid;
    PopenEntry* pNext;
    int fd;   // the stream's descriptor, for children that must close it
};

// Starts szPath with the vector (szPath, args..., NULL) and returns a stream
// on a pipe to it, or NULL. Mode letters, each optional, any order:
//   "r" read the program's output, "w" write its input (exactly one of them),
//   "B" (read) the pipe carries stdout and stderr,
//   "E" (read) the pipe carries stderr only,
//   "e" the caller's end keeps its close-on-exec flag.
// Streams not carried by the pipe are on /dev/null in the child.
[[nodiscard]] FILE* ALIBCPopen(const char* szPath, const char* szMode, ...);
[[nodiscard]] FILE* ALIBCPopenv(const char* szPath, const char* szMode, char* const rgszArgv[]);

// Closes a stream of ALIBCPopen, waits for its child and returns the raw wait
// status (exit code in bits 8..15), 0 when the child was already reaped, or -1
// with ALIBC_ERR_CLOSE for an unknown stream (left open) or a failed wait.
[[nodiscard]] int ALIBCPclose(FILE* pStream);

// Owns a stream of ALIBCPopen: closed, and its child reaped, on every path.
class PopenStream {
public:
    explicit PopenStream(FILE* pStream) : pStream_(pStream) {}
    ~PopenStream() {
        if (pStream_) (void)ALIBCPclose(pStream_);
    }
    PopenStream(const PopenStream&) = delete;
    PopenStream& operator=(const PopenStream&) = delete;
    FILE* get() const { return pStream_; }

private:
    FILE* pStream_;
};
