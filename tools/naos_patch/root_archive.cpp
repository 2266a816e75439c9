#include "tools/naos_patch/root_archive.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "auth/rollback_floor.h"
#include "auth/trust_store.h"
#include "corelib/proc_spawn.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "tools/naos_patch/children.h"
#include "tools/naos_patch/cli.h"

namespace naospatch {
namespace {

std::string Why(int err) { return std::strerror(err); }

// Dictionary sizes of the xz presets 0..9.
constexpr uint64_t kDictionary[] = {256 << 10, 1 << 20, 2 << 20, 4 << 20, 4 << 20,
                                    8 << 20,   8 << 20, 16 << 20, 32 << 20, 64 << 20};

// Walks the tree as tar will (links not followed): what tar cannot or a
// root archive may not hold is refused. Returns the bytes a tar of the
// tree takes, roughly (a header per entry, the contents in 512-byte
// records), for the progress bar.
uint64_t CheckTree(const std::string& tree, const RootTarRules& rules) {
    namespace fs = std::filesystem;
    uint64_t total = 1024;
    std::error_code ec;
    const std::string what = "--root-tree " + tree;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        CheckInterrupted();
        fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        total += 512;
        const std::string name = it->path().lexically_relative(tree).string();
        if (fs::is_regular_file(st)) total += (it->file_size(ec) + 511) / 512 * 512;
        else if (fs::is_socket(st)) throw ToolError(kExitInput, what + ": " + name + " is a socket, which a tar cannot hold");
        else if (!fs::is_directory(st) && !fs::is_symlink(st) && !rules.allowSpecial)
            throw ToolError(kExitInput, what + ": " + name + " is a " + (fs::is_fifo(st) ? "FIFO" : "device") +
                                            " (a root archive holds none unless --allow-special is given)");
        if (ec) break;
    }
    if (ec) throw ToolError(kExitInput, what + ": cannot walk the tree: " + ec.message());
    return total;
}

// A one-line bar on standard error, redrawn at most five times a second:
// the share done, the bytes, the rate and the time left; the last drawing
// is at 100% (the tar's size for a tree is only estimated beforehand), with
// the time it took.
class ProgressBar {
public:
    ProgressBar(bool enabled, uint64_t total) : enabled_(enabled), total_(total), start_(Clock::now()) {}
    ~ProgressBar() {
        if (enabled_ && drawn_) fputs("\n", stderr);
    }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Show(uint64_t done) {
        if (!enabled_) return;
        auto now = Clock::now();
        if (drawn_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        // Below 100% until the end, whatever the estimate said.
        int percent = total_ > 0 ? static_cast<int>(std::min<uint64_t>(done, total_) * 100 / total_) : 0;
        if (percent > 99) percent = 99;
        double rate = Rate(done, now);
        std::string left = "--:--";
        if (rate > 0 && done < total_) left = Duration(static_cast<double>(total_ - done) / rate);
        Draw(percent, done, rate, left + " left");
    }
    void Finish(uint64_t done) {
        if (!enabled_) return;
        auto now = Clock::now();
        Draw(100, done, Rate(done, now), "in " + Duration(std::chrono::duration<double>(now - start_).count()));
    }

private:
    using Clock = std::chrono::steady_clock;

    double Rate(uint64_t done, Clock::time_point now) const {
        double seconds = std::chrono::duration<double>(now - start_).count();
        return seconds > 0.05 ? static_cast<double>(done) / seconds : 0;
    }
    static std::string Duration(double seconds) {
        auto s = static_cast<unsigned long long>(seconds + 0.5);
        char text[32];
        if (s >= 3600) snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
        else snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
        return text;
    }
    void Draw(int percent, uint64_t done, double rate, const std::string& tail) {
        constexpr int kWidth = 30;
        std::string bar(static_cast<size_t>(percent * kWidth / 100), '#');
        bar.resize(kWidth, '.');
        char rateText[32] = "-- MiB/s";
        if (rate > 0) snprintf(rateText, sizeof rateText, "%.1f MiB/s", rate / (1 << 20));
        char line[160];
        int n = snprintf(line, sizeof line, "\rhda1.tgz [%s] %3d%% %llu MiB, %s, %s", bar.c_str(), percent,
                         static_cast<unsigned long long>(done >> 20), rateText, tail.c_str());
        // Blanks over what a longer drawing before left on the line.
        int width = n - 1;
        if (width < lastWidth_) fprintf(stderr, "%s%*s", line, lastWidth_ - width, "");
        else fputs(line, stderr);
        lastWidth_ = width;
        fflush(stderr);
        drawn_ = true;
    }

    bool enabled_;
    uint64_t total_;
    Clock::time_point start_;
    Clock::time_point last_{};
    bool drawn_ = false;
    int lastWidth_ = 0;
};

void CheckExit(SpawnedChild& child, const char* what) {
    int status = WaitInterruptibly(child);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw ToolError(kExitFailed, std::string(what) + " failed" +
                                         (status >= 0 && WIFEXITED(status) ? " with status " + std::to_string(WEXITSTATUS(status)) : ""));
}

// Writes all of data into the pipe to xz (non-blocking); an interrupt ends
// the write, also while xz takes nothing.
void Feed(int fd, const char* data, size_t size) {
    while (size > 0) {
        CheckInterrupted();
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EAGAIN) {
            AwaitReady(fd, POLLOUT);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            CheckInterrupted();   // xz ended by the same interrupt
            throw ToolError(kExitFailed, std::string(kToolXz) + " stopped taking the root archive: " + Why(err));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Reads what is there of the source (non-blocking: a regular file, or the
// pipe from tar); 0 at its end. An interrupt ends the wait for tar.
size_t Take(int fd, char* buf, size_t size) {
    for (;;) {
        CheckInterrupted();
        ssize_t n = read(fd, buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EAGAIN) AwaitReady(fd, POLLIN);
        else if (errno != EINTR) throw ToolError(kExitInput, "cannot read the root file system: " + Why(errno));
    }
}

// Started with an environment of PATH alone: tar and xz take options from
// variables (TAR_OPTIONS, XZ_DEFAULTS, XZ_OPT) that would change the archive.
SpawnedChild Start(const std::vector<std::string>& argv, SpawnOptions opts, const char* what) {
    opts.flags |= ALIBC_PROC_CLEAN_ENV;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnedChild child = ALIBCSpawn(args[0], args.data(), opts);
    if (!child.Started()) throw ToolError(kExitFailed, std::string("cannot start ") + what);
    if (child.StartFailed()) {
        int err = child.StartErrno();
        (void)child.Wait();
        throw ToolError(kExitFailed, std::string("cannot start ") + what + ": " + Why(err));
    }
    return child;
}

}  // namespace

uint64_t DefaultBlockBytes(int preset) { return 3 * kDictionary[preset]; }

RootInput OpenRootInput(const RootArchiveOptions& o) {
    RootInput input;
    if (!o.tar.empty()) {
        // Without blocking: a FIFO is refused at once instead of holding the
        // tool until a writer comes (an interrupt could come before the
        // open and find nothing left to wake).
        input.tar.Reset(open(o.tar.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!input.tar || fstat(input.tar.Get(), &st) != 0 || !S_ISREG(st.st_mode))
            throw ToolError(kExitInput, "cannot read the root tar " + o.tar + (input.tar ? ": not a regular file" : ": " + Why(errno)));
        input.bytes = static_cast<uint64_t>(st.st_size);
        CheckRootTar(input.tar.Get(), "--root-tar " + o.tar, o.rules);
    } else {
        struct stat st {};
        if (stat(o.tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw ToolError(kExitInput, "the root tree " + o.tree + " is not a directory");
        input.bytes = CheckTree(o.tree, o.rules);
    }
    return input;
}

uint64_t WriteRootArchive(const RootArchiveOptions& o, RootInput& input, const std::string& target) {
    if (o.preset < 0 || o.preset > 9) throw ToolError(kExitUsage, "the xz preset must be 0 to 9");
    // A writer that finds xz gone gets EPIPE, not a signal.
    signal(SIGPIPE, SIG_IGN);

    // The children first: their owners wait for them only after the pipes
    // below are closed, so that neither can be left blocked on a pipe.
    SpawnedChild tar, xz;
    // Declared before the pipes below, so that they close first and the
    // children are killed and then reaped last.
    ChildKiller killer{&tar, &xz};
    // The source of the tar: the file itself, or the output of tar.
    UniqueFd source;
    if (input.tar) {
        source = std::move(input.tar);
    } else {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw ToolError(kExitFailed, "pipe: " + Why(errno));
        source.Reset(fds[0]);
        UniqueFd write(fds[1]);
        SpawnOptions opts;
        opts.wantPidFd = true;
        opts.stdinTo = SpawnRedirect::ToNull();
        opts.stdoutTo = SpawnRedirect::ToFd(write.Get());
        // Whoever runs the tool, whatever the tree's times and the order of
        // its directories: the same tree gives the same tar.
        std::vector<std::string> argv = {kToolTar, "--create", "--file=-", "--format=gnu", "--sort=name",
                                         "--numeric-owner", "--mtime=@" + std::to_string(o.timeLimit), "--clamp-mtime",
                                         "--no-acls", "--no-xattrs", "--no-selinux"};
        if (!o.rules.keepOwners) argv.insert(argv.end(), {"--owner=0", "--group=0"});
        argv.insert(argv.end(), {"--directory", o.tree, "."});
        tar = Start(argv, opts, kToolTar);
    }
    uint64_t total = input.bytes;

    // xz in multi-threaded mode with a fixed block size: every block's size
    // is in its header, which parallel decompression needs ("+1" keeps that
    // mode on a machine with one core).
    long cores = o.threads > 0 ? o.threads : sysconf(_SC_NPROCESSORS_ONLN);
    uint64_t block = o.blockBytes ? o.blockBytes : DefaultBlockBytes(o.preset);
    // Appended, not "literal" + std::string: GCC 12 warns (falsely) about
    // the insert that operator+ makes of the latter at -O2.
    std::string threads = "-T";
    threads += cores <= 1 ? std::string("+1") : std::to_string(cores);
    std::string preset = "-";
    preset += std::to_string(o.preset);
    std::string blockSize = "--block-size=";
    blockSize += std::to_string(block);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw ToolError(kExitFailed, "pipe: " + Why(errno));
    UniqueFd xzIn(fds[1]);
    UniqueFd xzRead(fds[0]);
    SpawnOptions xzOpts;
    xzOpts.wantPidFd = true;
    xzOpts.stdinTo = SpawnRedirect::ToFd(xzRead.Get());
    xzOpts.stdoutTo = SpawnRedirect::ToFile(target);
    // --no-adjust: a memory limit may lower the number of threads (which
    // does not change the output) but never switch to the single-threaded
    // encoder or a smaller dictionary (which would).
    xz = Start({kToolXz, "--compress", "--stdout", "--quiet", "--no-adjust", preset, threads, blockSize}, xzOpts, kToolXz);
    xzRead.Reset();

    ProgressBar bar(o.progress, total);
    std::vector<char> buf(1 << 20);
    uint64_t done = 0;
    // Both of this side's ends are non-blocking, so that no read or write
    // can outwait an interrupt (xz's and tar's own ends stay blocking).
    if (fcntl(source.Get(), F_SETFL, O_NONBLOCK) != 0 || fcntl(xzIn.Get(), F_SETFL, O_NONBLOCK) != 0)
        throw ToolError(kExitFailed, "fcntl: " + Why(errno));
    (void)fcntl(xzIn.Get(), F_SETPIPE_SZ, 1 << 20);   // fewer waits for xz; the default serves too
    for (;;) {
        size_t n = Take(source.Get(), buf.data(), buf.size());
        if (n == 0) break;
        Feed(xzIn.Get(), buf.data(), n);
        done += n;
        bar.Show(done);
    }
    xzIn.Reset();
    source.Reset();
    if (tar.Started()) CheckExit(tar, "tar of the root tree");
    CheckExit(xz, kToolXz);
    bar.Finish(done);

    // Its mode is listed in the manifest: the same whatever the umask.
    UniqueFd out(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!out || fchmod(out.Get(), 0644) != 0 || fsync(out.Get()) != 0)
        throw ToolError(kExitFailed, "cannot sync " + target + ": " + Why(errno));
    if (done == 0) throw ToolError(kExitInput, "the root file system is empty");
    return done;
}

RootTrustStore FindRootTrustStore(const std::string& archive) {
    UniqueFd in(open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in || fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ToolError(kExitInput, "cannot read the root archive " + archive + (in ? ": not a regular file" : ": " + Why(errno)));
    // The child and its killer before the pipe: abandoned (an error, an
    // interrupt), the read end closes first, xz is killed, then reaped.
    SpawnedChild xz;
    ChildKiller killer{&xz};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw ToolError(kExitFailed, "pipe: " + Why(errno));
    UniqueFd read(fds[0]);
    {
        UniqueFd write(fds[1]);
        SpawnOptions opts;
        opts.stdinTo = SpawnRedirect::ToFd(in.Get());
        opts.stdoutTo = SpawnRedirect::ToFd(write.Get());
        xz = Start({kToolXz, "--decompress", "--stdout", "--quiet", "-T0"}, opts, kToolXz);
    }
    in.Reset();

    const std::string storePath = std::string(AUTH_TRUST_FILE).substr(1);
    const std::string storeDir = std::string(AUTH_TRUST_DIR).substr(1);
    const std::string minimumPath = std::string(AUTH_FLOOR_MINIMUM_FILE).substr(1);
    // The members on the way to the store: the top, its directories, itself;
    // and the minimum floor beside it.
    std::map<std::string, TarMemberHeader> found;
    std::string text, minimumText;
    TarReader reader(read.Get(), archive);
    TarMemberHeader m;
    while (reader.Next(&m)) {
        if (m.name == minimumPath) {
            if (m.type == '0' && m.size <= AUTH_FLOOR_MAX_BYTES) minimumText = reader.Data(AUTH_FLOOR_MAX_BYTES);
            found[m.name] = m;
            continue;
        }
        bool onPath = m.name.empty() || m.name == storePath || storeDir == m.name ||
                      storeDir.compare(0, m.name.size() + 1, m.name + "/") == 0;
        if (!onPath) continue;
        if (m.name == storePath && m.type == '0' && m.size <= AUTH_TRUST_MAX_BYTES) text = reader.Data(AUTH_TRUST_MAX_BYTES);
        found[m.name] = m;
    }
    auto minimumMember = found.find(minimumPath);
    std::optional<TarMemberHeader> minimumFile;
    if (minimumMember != found.end()) {
        minimumFile = minimumMember->second;
        found.erase(minimumMember);
    }
    read.Reset();
    CheckExit(xz, "xz decompressing the root archive");

    RootTrustStore result;
    auto store = found.find(storePath);
    if (store == found.end()) return result;
    result.present = true;
    auto closed = [](const TarMemberHeader& member) { return member.uid == 0 && (member.mode & 022) == 0; };
    for (const auto& [name, member] : found) {
        if (name == storePath) continue;
        const std::string dir = name.empty() ? "the top directory" : "\"" + name + "\"";
        if (member.type != '5') result.problem = dir + " is not a directory";
        else if (!closed(member)) result.problem = dir + " is not root's or may be written by group or others";
        if (!result.problem.empty()) return result;
    }
    const TarMemberHeader& file = store->second;
    std::string why;
    AUTH_TRUST_STORE parsed;
    if (file.type != '0') result.problem = "it is not a regular file";
    else if (!closed(file)) result.problem = "it is not root's or may be written by group or others";
    else if (file.size > AUTH_TRUST_MAX_BYTES) result.problem = "it is larger than " + std::to_string(AUTH_TRUST_MAX_BYTES) + " bytes";
    else if (!AuthParseTrustStore(text, &parsed, &why)) result.problem = why;
    if (!result.problem.empty()) return result;

    // The installed system reads its minimum floor as it reads the store.
    if (!minimumFile) result.minimumProblem = "it is missing";
    else if (minimumFile->type != '0') result.minimumProblem = "it is not a regular file";
    else if (!closed(*minimumFile)) result.minimumProblem = "it is not root's or may be written by group or others";
    else if (minimumFile->size > AUTH_FLOOR_MAX_BYTES) result.minimumProblem = "it is larger than " + std::to_string(AUTH_FLOOR_MAX_BYTES) + " bytes";
    else if (!(result.minimum = AuthParseFloor(minimumText))) result.minimumProblem = "it is not a counter and LF";
    return result;
}

}  // namespace naospatch
