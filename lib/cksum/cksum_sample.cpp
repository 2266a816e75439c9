/*
 * Computes the two halves of a checksum line: a CRC with byte count over the whole content, and
 * the sum of up to four bytes taken at one position. ARDOCksumFile streams a file through the
 * running CRC, ARDOCksumOutput prints that result as text, and ARDOCksumCompareOutput matches such
 * text with stored fields. ARDOCksumSample works independently of them and starts from lstat, so
 * devices and FIFOs are answered from constants without being opened. The functions share no state
 * and report problems by return code alone.
 */
#include "lib/cksum/cksum_sample.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string_view>

#include "corelib/error_log_set.h"
#include "corelib/unique_fd.h"
#include "lib/cksum/cksum_crc.h"

namespace {

// Large reads: the page cache is copied in big runs and the CRC folds them
// while they are still in the processor's cache.
constexpr size_t kReadSize = 256 * 1024;
// Lines of a cksum output are read 511 characters at a time.
constexpr size_t kLineMax = 511;

// Memory from the aligned form of new[] has to be released with the same alignment; the default
// deleter of unique_ptr would call the plain form.
struct AlignedFree {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t{64}); }
};

// A random sample offset below cbSize (cbSize > 0).
long RandomBelow(long cbSize) {
    uint64_t r = 0;
    if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
        std::random_device rd;
        r = (uint64_t{rd()} << 32) ^ rd();
    }
    // With r = 27 and a size of 10 the offset is 7. A size of 0 would divide by zero, so
    // ARDOCksumSample returns for empty files before it gets here.
    return static_cast<long>(r % static_cast<uint64_t>(cbSize));
}

// Splits off the next blank-separated token of a line; empty at its end.
std::string_view NextToken(std::string_view& line) {
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(begin);
    size_t end = line.find_first_of(" \t");
    // Without a further blank, end is npos and substr takes the whole rest. "12 34 a" yields "12"
    // and leaves " 34 a", whose leading blank the next call skips. The token is a view into the
    // caller's text, not a copy.
    std::string_view token = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return token;
}

}  // namespace

int ARDOCksumFile(const char* szPath, uint32_t* pCrc, uint64_t* pcbSize) {
    if (!szPath || !pCrc || !pcbSize)
        return ALIBC_ERR_BAD_PARAMETER;
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return ALIBC_ERR_OPEN;
    posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<unsigned char[], AlignedFree> buf(new (std::align_val_t{64}) unsigned char[kReadSize]);
    uint32_t crc = 0;
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(fd.Get(), buf.get(), kReadSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ALIBC_ERR_READ;
        }
        if (n == 0)
            break;
        // The CRC and the total must cover the same bytes, because the finish step appends the
        // total to the CRC.
        crc = ARDOCksumCrcUpdate(crc, buf.get(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    *pCrc = ARDOCksumCrcFinish(crc, total);
    *pcbSize = total;
    return 0;
}

int ARDOCksumOutput(const char* szPath, const char* szName, char* szLine, int cbLine) {
    if (!szPath || !szName || !szLine || cbLine <= 0)
        return ALIBC_ERR_BAD_PARAMETER;
    uint32_t crc = 0;
    uint64_t size = 0;
    if (int err = ARDOCksumFile(szPath, &crc, &size))
        return err;
    int n = snprintf(szLine, static_cast<size_t>(cbLine), "%" PRIu32 " %" PRIu64 " %s", crc, size, szName);
    // snprintf returns the length it needed without the terminator, so n equal to cbLine already
    // means a cut line: "7 3 abc" has 7 characters and needs cbLine of 8.
    if (n < 0 || n >= cbLine)
        return ALIBC_ERR_BUFFER_TOO_SMALL;
    return 0;
}

int ARDOCksumCompareOutput(const char* szOutput, const char* szCksum, const char* szSize) {
    if (!szOutput)
        return ALIBC_ERR_OPEN;
    if (!szCksum || !szSize)
        return ALIBC_ERR_CKSUM_MISMATCH;
    std::string_view line(szOutput);
    // Without a newline find returns npos, and min turns that into the 511 limit.
    line = line.substr(0, std::min(line.find('\n'), kLineMax));
    if (line.empty())
        return ALIBC_ERR_CKSUM_MISMATCH;
    std::string_view crc = NextToken(line);
    std::string_view size = NextToken(line);
    // A missing first token leaves the second empty too, so testing size covers both. The
    // comparison is textual: "07" does not match "7".
    if (size.empty() || crc != szCksum || size != szSize)
        return ALIBC_ERR_CKSUM_MISMATCH;
    return 0;
}

int ARDOCksumSample(const char* szPath, long* pOffset, long* pSample, long* pSize) {
    if (!szPath || !pOffset || !pSample || !pSize)
        return ALIBC_ERR_BAD_PARAMETER;
    struct stat st {};
    if (lstat(szPath, &st) != 0)
        return ALIBC_ERR_STAT;

    auto store = [&](long size, long offset, long sample) {
        *pSize = size;
        *pOffset = offset;
        *pSample = sample;
        return 0;
    };
    if (S_ISBLK(st.st_mode))
        return store(0, kArdoCksumOffsetBlock, kArdoCksumSampleBlock);
    if (S_ISCHR(st.st_mode))
        return store(0, kArdoCksumOffsetChar, kArdoCksumSampleChar);
    if (S_ISFIFO(st.st_mode))
        return store(0, kArdoCksumOffsetFifo, kArdoCksumSampleFifo);

    const long size = static_cast<long>(st.st_size);
    if (size == 0)
        return store(0, 0, kArdoCksumSampleEmpty);
    // Field 4 is size plus offset: for a size of 100, 140 gives offset 40, while 90 gives -10 and
    // is refused.
    long offset = *pOffset < 0 ? RandomBelow(size) : *pOffset - size;
    if (offset < 0)
        return ALIBC_ERR_CKSUM_OFFSET;
    // The size of a link is the length of its target text; nothing is read, and the offset itself
    // serves as the sample.
    if (S_ISLNK(st.st_mode))
        return store(size, offset, offset);

    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return ALIBC_ERR_OPEN;
    // Move the position so that the 4 bytes lie inside the file. A file
    // shorter than 4 bytes is sampled whole, whatever the offset.
    long pos = offset;
    // For a size of 10, offset 6 stays, since bytes 6 to 9 fit, and offset 8 moves to 4. For a
    // size of 5, offset 3 moves to 1. A checker given the moved position finds that it fits and
    // keeps it, so both sides sample the same bytes.
    if (size < 4)
        pos = 0;
    else if (offset + 3 >= size)
        pos = offset <= 3 ? size - 4 : offset - 4;
    if (lseek(fd.Get(), pos, SEEK_SET) != pos)
        return ALIBC_ERR_SEEK;
    unsigned char bytes[4] = {0, 0, 0, 0};
    const size_t want = size < 4 ? static_cast<size_t>(size) : sizeof(bytes);
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd.Get(), bytes + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got != want)
        return ALIBC_ERR_READ;
    // The bytes "abcd" give 97 + 98 + 99 + 100 = 394. For a file under 4 bytes the unread places
    // stay 0 and add nothing.
    return store(size, pos, long{bytes[0]} + bytes[1] + bytes[2] + bytes[3]);
}
