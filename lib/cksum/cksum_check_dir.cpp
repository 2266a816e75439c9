#include "lib/cksum/cksum_check_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/file_stream.h"
#include "corelib/log.h"
#include "lib/cksum/cksum_sample.h"

namespace {
constexpr char kUnit[] = "cksum_check_dir";

constexpr size_t kPathMax = 255;        // "%s/%s" paths
constexpr size_t kRealPathMax = 4095;
constexpr int kLineBuf = 512;           // lines are read 511 characters at a time
constexpr size_t kNumberMax = 15;       // fields 1, 2, 4 and 5
constexpr size_t kNameMax = 255;        // field 3
constexpr size_t kSumMax = 31;          // the trailer's sums

struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};

// The blank-separated tokens of one line, which ends at a newline or at the
// end of the text.
class LineTokens {
public:
    explicit LineTokens(const char* szLine) : rest_(szLine, strcspn(szLine, "\n")) {}

    // The next token. Nothing when the line has no further token, when the
    // token is longer than cchMax (it is never cut: a cut name would name
    // another file), or when fFollowed is set and the line ends after it.
    std::optional<std::string> Next(size_t cchMax, bool fFollowed) {
        size_t begin = rest_.find_first_not_of(" \t");
        if (begin == std::string_view::npos)
            return std::nullopt;
        rest_.remove_prefix(begin);
        size_t end = std::min(rest_.find_first_of(" \t"), rest_.size());
        std::string token(rest_.substr(0, end));
        rest_.remove_prefix(end);
        if (token.size() > cchMax)
            return std::nullopt;
        if (fFollowed && rest_.find_first_not_of(" \t") == std::string_view::npos)
            return std::nullopt;
        return token;
    }

private:
    std::string_view rest_;
};

// Decimal value in the manner of strtol.
long Decimal(const std::string& text) { return strtol(text.c_str(), nullptr, 10); }

// Sums wrap instead of overflowing: a wrapped sum still differs.
void Add(long& sum, long value) {
    sum = static_cast<long>(static_cast<unsigned long>(sum) + static_cast<unsigned long>(value));
}

std::optional<std::string> RealPath(const std::string& path) {
    std::unique_ptr<char, FreeDeleter> real(realpath(path.c_str(), nullptr));
    if (!real) {
        ALIBC_ERR(errno == ENOENT ? ALIBC_ERR_NO_SUCH_FILE : ALIBC_ERR_STAT);
        return std::nullopt;
    }
    if (strlen(real.get()) > kRealPathMax) {
        ALIBC_ERR(ALIBC_ERR_BUFFER_TOO_SMALL);
        return std::nullopt;
    }
    return std::string(real.get());
}

// Whether the resolved file lies in the resolved directory: the directory's
// path followed by a separator, so that "/a/dir2/f" is not inside "/a/dir".
bool Inside(const std::string& dirReal, const std::string& fileReal) {
    if (fileReal.compare(0, dirReal.size(), dirReal) != 0)
        return false;
    return dirReal == "/" || fileReal.size() == dirReal.size() || fileReal[dirReal.size()] == '/';
}

// The cksum output for a listed file of the given status.
int MakeOutput(const std::string& path, const struct stat& st, std::string& output) {
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        output = "0 0\n";
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        output = "0 " + std::to_string(static_cast<long>(st.st_size)) + "\n";
        return 0;
    }
    char line[kPathMax + 64];
    if (ARDOCksumOutput(path.c_str(), path.c_str(), line, sizeof(line)) != 0)
        return ALIBC_ERR_SYSCALL;
    output = std::string(line) + "\n";
    return 0;
}

// The trailer "#Ardocksum <sizes> <field 4> <samples>" against the sums.
bool TrailerMatches(const char* szLine, long sumSize, long sumField4, long sumSample) {
    LineTokens tokens(szLine + 1);
    std::optional<std::string> word = tokens.Next(sizeof(kArdoCksumTrailerWord), true);
    if (!word || *word != kArdoCksumTrailerWord)
        return false;
    std::optional<std::string> size = tokens.Next(kSumMax, true);
    std::optional<std::string> field4 = size ? tokens.Next(kSumMax, true) : std::nullopt;
    std::optional<std::string> sample = field4 ? tokens.Next(kSumMax, false) : std::nullopt;
    return sample && Decimal(*size) == sumSize && Decimal(*field4) == sumField4 && Decimal(*sample) == sumSample;
}

struct Sums {
    long size = 0;
    long field4 = 0;
    long sample = 0;
};

// One data line: 0 when the listed file matches it.
int CheckDataLine(const std::string& dir, const char* szLine, Sums& sums) {
    LineTokens tokens(szLine);
    std::optional<std::string> cksum = tokens.Next(kNumberMax, true);
    std::optional<std::string> size = cksum ? tokens.Next(kNumberMax, true) : std::nullopt;
    std::optional<std::string> name = size ? tokens.Next(kNameMax, true) : std::nullopt;
    if (!name)
        return ALIBC_ERR_CKSUM_MISMATCH;
    std::string path = dir + "/" + *name;
    if (path.size() > kPathMax)
        return ALIBC_ERR_CKSUM_MISMATCH;

    std::optional<std::string> dirReal = RealPath(dir);
    std::optional<std::string> fileReal = dirReal ? RealPath(path) : std::nullopt;
    if (!fileReal) {
        LOG_E("Failed to get realpath" ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return ALIBC_ERR_CKSUM_MISMATCH;
    }
    if (!Inside(*dirReal, *fileReal)) {
        LOG_E("Realpath is not compatible with input path");
        return ALIBC_ERR_CKSUM_MISMATCH;
    }

    std::optional<std::string> field4 = tokens.Next(kNumberMax, true);
    std::optional<std::string> field5 = field4 ? tokens.Next(kNumberMax, false) : std::nullopt;
    if (!field5)
        return ALIBC_ERR_CKSUM_MISMATCH;

    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return ALIBC_ERR_STAT;
    std::string output;
    if (int err = MakeOutput(path, st, output))
        return err;

    Add(sums.field4, Decimal(*field4));
    long offset = Decimal(*field4), sample = 0, cbSize = 0;
    if (int err = ARDOCksumSample(path.c_str(), &offset, &sample, &cbSize))
        return err;
    if (sample != Decimal(*field5) || cbSize != Decimal(*size))
        return ALIBC_ERR_CKSUM_MISMATCH;
    Add(sums.sample, sample);
    if (int err = ARDOCksumCompareOutput(output.c_str(), cksum->c_str(), size->c_str()))
        return err;
    Add(sums.size, cbSize);
    return 0;
}

}  // namespace

int ARDOCksumVerifyDir(const char* szDir) {
    if (!szDir || !*szDir)
        return ALIBC_ERR_CKSUM_NO_DIR;
    return ARDOCksumCheckDir(szDir, 0);
}

int ARDOCksumCheckDir(const char* szDir, int fTrailerRequired) {
    if (!szDir || !*szDir)
        return ALIBC_ERR_CKSUM_NO_DIR;
    const std::string dir(szDir);
    const std::string file = dir + "/" + kArdoCksumFileName;
    if (file.size() > kPathMax)
        return ALIBC_ERR_OPEN;
    // Only a regular file, opened without blocking (a FIFO planted at the
    // name must not hang the check) and without following a link.
    UniqueFile fp = OpenRegularFile(file.c_str());
    if (!fp)
        return ALIBC_ERR_OPEN;

    Sums sums;
    bool verified = false;
    char line[kLineBuf];
    while (fgets(line, sizeof(line), fp.get())) {
        if (line[0] == '\n' || line[0] == '\0')
            return ALIBC_ERR_CKSUM_MISMATCH;
        if (line[0] == '#') {
            if (!TrailerMatches(line, sums.size, sums.field4, sums.sample))
                return ALIBC_ERR_CKSUM_MISMATCH;
            return verified ? 0 : ALIBC_ERR_CKSUM_MISMATCH;
        }
        if (int err = CheckDataLine(dir, line, sums))
            return err;
        // The line just read was the last one, without a final newline.
        if (feof(fp.get()) || ferror(fp.get()))
            return fTrailerRequired ? ALIBC_ERR_CKSUM_MISMATCH : 0;
        verified = true;
    }
    if (fTrailerRequired)
        return ALIBC_ERR_CKSUM_MISMATCH;
    return verified ? 0 : ALIBC_ERR_CKSUM_MISMATCH;
}
