// Owned C streams, directory streams and a reader for lines of any length.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <source_location>
#include <string_view>

struct FileCloser {
    void operator()(FILE* fp) const {
        if (fp) fclose(fp);
    }
};
// A stream closed when it goes out of scope (the close result is not seen:
// streams that were written are closed explicitly).
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Opens szPath for reading, close-on-exec, without ever waiting on a FIFO:
// anything but a regular file or a directory is refused (EINVAL). When it
// cannot be opened, records errCode for szUnit at the caller's line (the
// error triple its callers have always left) and returns null; errno is that
// of the failed open.
[[nodiscard]] UniqueFile OpenForReading(const char* szPath, int errCode, const char* szUnit,
                                        std::source_location where = std::source_location::current());

// Opens szPath for reading when it is a regular file: never through a
// symbolic link (ELOOP) and without waiting on a FIFO; anything else is
// refused (EINVAL). pSt, when given, receives the file's status. Records no
// error; null with errno.
[[nodiscard]] UniqueFile OpenRegularFile(const char* szPath, struct stat* pSt = nullptr);

struct DirCloser {
    void operator()(DIR* pDir) const { closedir(pDir); }
};
// A directory stream closed when it goes out of scope.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The C view of a line as read: it ends at an embedded NUL, like every string
// the readers hand on.
inline std::string_view CLineView(std::string_view line) {
    return std::string_view(line.data(), strnlen(line.data(), line.size()));
}

// Reads a stream line by line; each line keeps its newline (the last one may
// lack it) and may hold any byte.
class LineReader {
public:
    explicit LineReader(FILE* fp) : fp_(fp) {}
    ~LineReader() { free(buf_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, valid until the next call; false at the end of the file
    // or when reading stopped early (then Failed() tells which).
    bool Next(std::string_view* pLine) {
        errno = 0;
        ssize_t n = getline(&buf_, &cap_, fp_);
        if (n < 0) {
            if (errno == ENOMEM) outOfMemory_ = true;
            return false;
        }
        *pLine = std::string_view(buf_, static_cast<size_t>(n));
        return true;
    }
    // Reading stopped before the end of the file.
    bool Failed() const { return outOfMemory_ || ferror(fp_) || !feof(fp_); }
    bool OutOfMemory() const { return outOfMemory_; }

private:
    FILE* fp_;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    bool outOfMemory_ = false;
};
