/*
 * Opens the base files of a delta below a root directory and checks them against the sizes and
 * hashes in its header. DeltaCheckBase shares the table's indices among threads, and CheckOne
 * takes each file through source.Open, a size comparison and HashFile. DeltaBaseDir::Open walks
 * the path from directory to directory, so that a link is refused at whatever level it stands.
 * Each thread remembers the directory of its last walk in t_dir, tagged with the id of the
 * DeltaBaseDir it belongs to.
 */
#include "delta/delta_base.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sodium.h>

#include "auth/file_hash.h"

namespace {
std::string Errno(int err) { return err == ENOENT ? "is missing" : std::string("cannot be opened: ") + strerror(err); }

// Starts at 1 because a root of 0 in DirCache means nothing is cached. An id is not handed out
// again, so an entry left in another thread cannot match a later object, as an address could.
std::atomic<uint64_t> g_nextRoot{1};

// The directory a thread opened last, below which root: the files of a
// delta come in path order, so most are in the directory of the one before.
struct DirCache {
    uint64_t root = 0;
    std::string path;
    UniqueFd fd;
};
thread_local DirCache t_dir;
}  // namespace

DeltaBaseDir::DeltaBaseDir(UniqueFd root) : root_(std::move(root)), id_(g_nextRoot.fetch_add(1)) {
    struct stat st {};
    if (root_ && fstat(root_.Get(), &st) == 0) dev_ = st.st_dev;
}

DeltaBaseDir::~DeltaBaseDir() {
    // Reaches only the calling thread's entry; another thread keeps its descriptor until it walks
    // to another directory or ends.
    if (t_dir.root == id_) t_dir = DirCache{};
}

bool DeltaBaseDir::OpenPath(const std::string& path, UniqueFd* pRoot, std::string* pReason) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        *pReason = path + ": " + strerror(errno);
        return false;
    }
    *pRoot = std::move(fd);
    return true;
}

UniqueFd DeltaBaseDir::Open(const DELTA_BASE_FILE& file, std::string* pReason) {
    if (!root_) {
        *pReason = "no root directory";
        return UniqueFd();
    }
    const std::string& path = file.path;
    UniqueFd dir;
    int at = root_.Get();
    size_t start = 0;
    const size_t lastSlash = path.rfind('/');
    const std::string parent = lastSlash == std::string::npos ? std::string() : path.substr(0, lastSlash);
    // A hit skips the walk: for "usr/lib/a.so" after "usr/lib/b.so", start becomes 8 and the loop
    // below finds no further slash. The cached directory was checked for links and file system
    // when it was first walked.
    if (!parent.empty() && t_dir.root == id_ && t_dir.path == parent && t_dir.fd) {
        at = t_dir.fd.Get();
        start = lastSlash + 1;
    }
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string part = path.substr(start, slash - start);
        UniqueFd next(openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // Kept at once, since building the reason may change errno.
            int err = errno;
            *pReason = err == ENOTDIR || err == ELOOP ? "has a link or a file where its directory " + path.substr(0, slash) + " should be"
                                                      : Errno(err);
            return UniqueFd();
        }
        struct stat st {};
        if (fstat(next.Get(), &st) != 0 || st.st_dev != dev_) {
            *pReason = "lies on another file system (" + path.substr(0, slash) + ")";
            return UniqueFd();
        }
        dir = std::move(next);
        at = dir.Get();
    }
    // Set only when the loop walked at least one directory. A cache hit or a name directly below
    // the root leaves the cached entry as it was.
    if (dir) {
        t_dir.root = id_;
        t_dir.path = parent;
        t_dir.fd = std::move(dir);
        at = t_dir.fd.Get();
    }
    std::string name = path.substr(start);
    // Looked at before it is opened: a device or a FIFO is never opened.
    UniqueFd handle(openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!handle) {
        *pReason = Errno(errno);
        return UniqueFd();
    }
    if (fstat(handle.Get(), &st) != 0) {
        *pReason = Errno(errno);
        return UniqueFd();
    }
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the type has to be tested
    // here.
    if (S_ISLNK(st.st_mode)) {
        *pReason = "is a link";
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        *pReason = "is not a regular file";
        return UniqueFd();
    }
    if (st.st_dev != dev_) {
        *pReason = "lies on another file system";
        return UniqueFd();
    }
    // The O_PATH handle cannot be read, so the name is opened a second time and must give the same
    // inode and device. O_NONBLOCK keeps this open from hanging if a FIFO has taken the name
    // meanwhile.
    UniqueFd fd(openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat again {};
    if (!fd || fstat(fd.Get(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
        *pReason = fd ? "was replaced while it was opened" : Errno(errno);
        return UniqueFd();
    }
    return fd;
}

namespace {
constexpr size_t kReadSize = 256 * 1024;

// Hashes fd from its start, at most maxBytes + 1 bytes (a file that grew is
// not read to its end).
bool HashFile(int fd, uint64_t maxBytes, DeltaBaseDigest* pDigest, uint64_t* pcbRead) {
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<uint8_t> buf(kReadSize);
    DeltaBaseHasher hasher;
    uint64_t total = 0;
    // Goes on when total equals maxBytes: after 1000 of 1000 bytes, one more read either finds the
    // end or takes total past 1000, which CheckOne reports as a changed size.
    while (total <= maxBytes) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        hasher.Update(buf.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    *pDigest = hasher.Final();
    *pcbRead = total;
    return true;
}

// One base file against its size and hash; empty when it matches.
std::string CheckOne(const DELTA_BASE_FILE& f, DeltaBaseSource& source) {
    std::string why;
    UniqueFd fd = source.Open(f, &why);
    if (!fd) return why;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) return std::string("cannot be read: ") + strerror(errno);
    if (static_cast<uint64_t>(st.st_size) != f.size)
        return "has " + std::to_string(st.st_size) + " bytes, the patch expects " + std::to_string(f.size);
    DeltaBaseDigest digest{};
    uint64_t cbRead = 0;
    if (!HashFile(fd.Get(), f.size, &digest, &cbRead)) return std::string("cannot be read: ") + strerror(errno);
    if (cbRead != f.size) return "changed size while it was read";
    if (sodium_memcmp(digest.data(), f.hash.data(), digest.size()) != 0) return "differs from the one the patch expects";
    return {};
}
}  // namespace

DELTA_BASE_CHECK DeltaCheckBase(const DELTA_HEADER& header, DeltaBaseSource& source, unsigned threads) {
    const size_t count = header.bases.size();
    std::atomic<size_t> next{0};
    // The lowest index found to differ so far: higher ones need no look.
    std::atomic<size_t> firstBad{count};
    std::mutex mutex;
    std::string badReason;
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            // Indices are handed out in rising order and firstBad only falls, so whatever this
            // thread took next would be higher still.
            if (i > firstBad.load()) return;
            std::string why = CheckOne(header.bases[i], source);
            if (why.empty()) continue;
            std::lock_guard<std::mutex> lock(mutex);
            // Tested again under the lock: if index 7 fails first and index 3 later, 3 replaces it
            // together with its reason. Lower indices are still checked to the end, which makes
            // the answer independent of timing.
            if (i < firstBad.load()) {
                firstBad = i;
                badReason = std::move(why);
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        // Counts from 1 because the calling thread works too, and starts no more threads than
        // there are files.
        for (unsigned t = 1; t < threads && t < count; t++) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked: the same answer, later.
    }
    work();
    for (std::thread& t : pool) t.join();

    DELTA_BASE_CHECK result;
    // Also true for an empty table, where count and firstBad are both 0.
    if (firstBad.load() == count) {
        result.ok = true;
        return result;
    }
    result.index = firstBad.load();
    result.reason = header.bases[result.index].path + " " + badReason;
    return result;
}
