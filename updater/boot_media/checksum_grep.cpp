#include "updater/boot_media/checksum_grep.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// Appends to fdOut every line of szFile (without its newline, given to
// matches) that matches, each with a newline.
int PickLines(const char* szFile, int fdOut, const std::function<bool(const char*)>& matches) {
    // A checksum file is a regular file: never block on a FIFO in its place.
    UniqueFile in = OpenRegularFile(szFile);
    if (!in) return UPDT_GREP_ERROR;

    std::string out;
    LineBuffer line;
    ssize_t len;
    while ((len = getline(&line.p, &line.cap, in.get())) >= 0) {
        if (len > 0 && line.p[len - 1] == '\n') line.p[--len] = '\0';
        if (matches(line.p)) {
            out.append(line.p, static_cast<size_t>(len));
            out += '\n';
        }
    }
    if (ferror(in.get())) return UPDT_GREP_ERROR;
    if (out.empty()) return UPDT_GREP_NO_MATCH;
    return WriteAll(fdOut, out) == 0 ? UPDT_GREP_MATCHED : UPDT_GREP_ERROR;
}

// The third blank-separated field of a checksum data line (the name), or
// empty.
std::string_view NameField(std::string_view line) {
    constexpr char kBlanks[] = " \t";
    for (int field = 0;; ++field) {
        size_t start = line.find_first_not_of(kBlanks);
        if (start == std::string_view::npos) return {};
        line.remove_prefix(start);
        size_t end = std::min(line.find_first_of(kBlanks), line.size());
        if (field == 2) return line.substr(0, end);
        line.remove_prefix(end);
    }
}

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
    return PickLines(szFile, fdOut, [&](const char* szLine) { return regexec(re.get(), szLine, 0, nullptr, 0) == 0; });
}

int UPDTPickFileLines(const char* szName, const char* szFile, int fdOut) {
    if (!szName || !*szName || !szFile || fdOut < 0) return UPDT_GREP_ERROR;
    const std::string_view name(szName);
    return PickLines(szFile, fdOut, [&](const char* szLine) {
        if (*szLine == '#') return false;   // the trailer
        std::string_view listed = NameField(szLine);
        return listed == name || (listed.size() > name.size() && listed.substr(0, name.size()) == name &&
                                  listed[name.size()] == '/');
    });
}
