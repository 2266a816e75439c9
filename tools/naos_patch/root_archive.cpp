#include "tools/naos_patch/root_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "corelib/fd_io.h"
#include "corelib/proc_spawn.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "tools/naos_patch/cli.h"

namespace naospatch {
namespace {

std::string Why(int err) { return std::strerror(err); }

// Dictionary sizes of the xz presets 0..9.
constexpr uint64_t kDictionary[] = {256 << 10, 1 << 20, 2 << 20, 4 << 20, 4 << 20,
                                    8 << 20,   8 << 20, 16 << 20, 32 << 20, 64 << 20};

// Bytes a tar of the tree takes, roughly: a header per entry and the
// contents in 512-byte records. Only for the progress bar.
uint64_t EstimateTarBytes(const std::string& tree) {
    uint64_t total = 1024;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        total += 512;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += (it->file_size(ec) + 511) / 512 * 512;
    }
    return total;
}

// A one-line bar on standard error, redrawn at most five times a second.
class ProgressBar {
public:
    ProgressBar(bool enabled, uint64_t total) : enabled_(enabled), total_(total) {}
    ~ProgressBar() {
        if (enabled_ && drawn_) fputs("\n", stderr);
    }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Show(uint64_t done, bool force = false) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && drawn_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        drawn_ = true;
        uint64_t shown = total_ > 0 && done > total_ ? total_ : done;
        int percent = total_ > 0 ? static_cast<int>(shown * 100 / total_) : 0;
        constexpr int kWidth = 40;
        std::string bar(static_cast<size_t>(percent * kWidth / 100), '#');
        bar.resize(kWidth, '.');
        fprintf(stderr, "\rhda1.tgz [%s] %3d%% %llu MiB", bar.c_str(), percent,
                static_cast<unsigned long long>(done >> 20));
        fflush(stderr);
    }

private:
    bool enabled_;
    uint64_t total_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

void CheckExit(SpawnedChild& child, const char* what) {
    int status = child.Wait();
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw ToolError(kExitFailed, std::string(what) + " failed" +
                                         (status >= 0 && WIFEXITED(status) ? " with status " + std::to_string(WEXITSTATUS(status)) : ""));
}

SpawnedChild Start(const std::vector<std::string>& argv, const SpawnOptions& opts, const char* what) {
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

uint64_t WriteRootArchive(const RootArchiveOptions& o, const std::string& target) {
    if (o.preset < 0 || o.preset > 9) throw ToolError(kExitUsage, "the xz preset must be 0 to 9");
    // A writer that finds xz gone gets EPIPE, not a signal.
    signal(SIGPIPE, SIG_IGN);

    // The children first: their owners wait for them only after the pipes
    // below are closed, so that neither can be left blocked on a pipe.
    SpawnedChild tar, xz;
    // The source of the tar: the file itself, or the output of tar.
    UniqueFd source;
    uint64_t total = 0;
    if (!o.tar.empty()) {
        // Without blocking: a FIFO is refused at once instead of holding the
        // tool until a writer comes (an interrupt could come before the
        // open and find nothing left to wake).
        source.Reset(open(o.tar.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!source || fstat(source.Get(), &st) != 0 || !S_ISREG(st.st_mode))
            throw ToolError(kExitInput, "cannot read the root tar " + o.tar + (source ? ": not a regular file" : ": " + Why(errno)));
        total = static_cast<uint64_t>(st.st_size);
    } else {
        struct stat st {};
        if (stat(o.tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw ToolError(kExitInput, "the root tree " + o.tree + " is not a directory");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw ToolError(kExitFailed, "pipe: " + Why(errno));
        source.Reset(fds[0]);
        UniqueFd write(fds[1]);
        SpawnOptions opts;
        opts.stdinTo = SpawnRedirect::ToNull();
        opts.stdoutTo = SpawnRedirect::ToFd(write.Get());
        tar = Start({kToolTar, "--create", "--file=-", "--numeric-owner", "--sort=name", "--directory", o.tree, "."},
                    opts, kToolTar);
        total = EstimateTarBytes(o.tree);
    }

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
    xzOpts.stdinTo = SpawnRedirect::ToFd(xzRead.Get());
    xzOpts.stdoutTo = SpawnRedirect::ToFile(target);
    xz = Start({kToolXz, "--compress", "--stdout", "--quiet", preset, threads, blockSize}, xzOpts, kToolXz);
    xzRead.Reset();

    ProgressBar bar(o.progress, total);
    std::vector<char> buf(1 << 20);
    uint64_t done = 0;
    for (;;) {
        CheckInterrupted();
        ssize_t n = read(source.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ToolError(kExitInput, "cannot read the root file system: " + Why(errno));
        if (n == 0) break;
        if (WriteAll(xzIn.Get(), buf.data(), static_cast<size_t>(n)) != 0) {
            int err = errno;
            CheckInterrupted();   // xz ended by the same interrupt
            throw ToolError(kExitFailed, std::string(kToolXz) + " stopped taking the root archive: " + Why(err));
        }
        done += static_cast<uint64_t>(n);
        bar.Show(done);
    }
    bar.Show(done, true);
    xzIn.Reset();
    source.Reset();
    if (tar.Started()) CheckExit(tar, "tar of the root tree");
    CheckExit(xz, kToolXz);

    UniqueFd out(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!out || fsync(out.Get()) != 0) throw ToolError(kExitFailed, "cannot sync " + target + ": " + Why(errno));
    if (done == 0) throw ToolError(kExitInput, "the root file system is empty");
    return done;
}

}  // namespace naospatch
