#include "updater/boot_media/checksum_grep.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "corelib/fd_io.h"
#include "corelib/file_stream.h"
#include "corelib/remove_tree.h"

namespace {

struct RegexFree {
    void operator()(regex_t* re) const {
        regfree(re);
        delete re;
    }
};
// The buffer of getline(3).
struct LineBuffer {
    char* p = nullptr;
    size_t cap = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { free(p); }
};

}  // namespace

int UPDTCreateWorkFile(const char* szPath) {
    if (!szPath || !*szPath) return -1;
    // Whatever has the name (a planted directory tree too) goes first.
    if (ALIBCRemoveTree(szPath) != 0) return -1;
    int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 && fchmod(fd, 0644) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int UPDTGrepLines(const char* szPattern, const char* szFile, int fdOut) {
    if (!szPattern || !szFile || fdOut < 0) return UPDT_GREP_ERROR;
    std::unique_ptr<regex_t, RegexFree> re(new regex_t);
    if (regcomp(re.get(), szPattern, REG_ICASE | REG_NOSUB) != 0) {
        // Nothing to free after a failed compilation.
        delete re.release();
        return UPDT_GREP_ERROR;
    }
    // A checksum file is a regular file: never block on a FIFO in its place.
    UniqueFile in = OpenRegularFile(szFile);
    if (!in) return UPDT_GREP_ERROR;

    std::string out;
    LineBuffer line;
    ssize_t len;
    while ((len = getline(&line.p, &line.cap, in.get())) >= 0) {
        if (len > 0 && line.p[len - 1] == '\n') line.p[--len] = '\0';
        if (regexec(re.get(), line.p, 0, nullptr, 0) == 0) {
            out.append(line.p, static_cast<size_t>(len));
            out += '\n';
        }
    }
    if (ferror(in.get())) return UPDT_GREP_ERROR;
    if (out.empty()) return UPDT_GREP_NO_MATCH;
    return WriteAll(fdOut, out) == 0 ? UPDT_GREP_MATCHED : UPDT_GREP_ERROR;
}
