// Verifying a directory against its "checksum.ardo" compared with GNU cksum
// over the same files: three files, 256 MiB in all, page cache warm. Both
// are timed in the same run, best of several repetitions.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "lib/cksum/cksum_check_dir.h"
#include "lib/cksum/cksum_sample.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

constexpr double kTarget = 1.00;
constexpr int kRepetitions = 7;
// The sizes add up to 160 + 64 + 32 = 256 MiB, the figure that the result line prints as fixed
// text.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"rd.gz", 160u << 20}, {"zImage", 64u << 20}, {"hda1.tgz", 32u << 20}};

// Fills the file from a generator started at seed, so the same seed and size give the same bytes
// in each run of the benchmark.
bool WriteRandomFile(const std::string& path, size_t size, uint64_t seed) {
    FILE* fp = fopen(path.c_str(), "we");
    if (!fp)
        return false;
    std::vector<uint64_t> chunk((1u << 20) / sizeof(uint64_t));
    uint64_t x = seed;
    bool ok = true;
    for (size_t done = 0; done < size && ok; done += chunk.size() * sizeof(uint64_t)) {
        for (auto& v : chunk) {  // splitmix64
            uint64_t z = (x += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            v = z ^ (z >> 31);
        }
        // Trims the last chunk: for a size of 1.5 MiB the second pass writes 0.5 MiB, although
        // done advances by a full 1 MiB.
        size_t n = std::min(size - done, chunk.size() * sizeof(uint64_t));
        ok = fwrite(chunk.data(), 1, n, fp) == n;
    }
    // fclose stands first so that the file is closed even after a failed write; it also reports
    // errors that appear only when the buffer is flushed.
    return fclose(fp) == 0 && ok;
}

// Writes one line per file and a closing line with the sums. It reads the data files to compute
// their values, so they must be complete before it is called.
bool WriteChecksumFile(const std::string& dir) {
    std::string text;
    long sumSize = 0, sumField4 = 0, sumSample = 0;
    for (const auto& [name, size] : kFiles) {
        std::string path = dir + "/" + name;
        char out[512];
        long offset = -1, sample = 0, cbSize = 0;
        if (ARDOCksumOutput(path.c_str(), name.c_str(), out, sizeof(out)) != 0 ||
            ARDOCksumSample(path.c_str(), &offset, &sample, &cbSize) != 0)
            return false;
        // The field after the cksum output is the size plus the sample's offset: size 1000 and
        // offset 24 give 1024. The same sum goes into sumField4, so the closing line agrees with
        // the lines above it.
        text += std::string(out) + " " + std::to_string(cbSize + offset) + " " + std::to_string(sample) + "\n";
        sumSize += cbSize, sumField4 += cbSize + offset, sumSample += sample;
    }
    text += "#Ardocksum " + std::to_string(sumSize) + " " + std::to_string(sumField4) + " " +
            std::to_string(sumSample) + "\n";
    FILE* fp = fopen((dir + "/checksum.ardo").c_str(), "we");
    if (!fp)
        return false;
    bool ok = fputs(text.c_str(), fp) >= 0;
    return fclose(fp) == 0 && ok;
}

// GNU cksum over the files, output to /dev/null; its exit status.
int RunCksum(const std::string& dir) {
    std::vector<std::string> args = {"/usr/bin/cksum"};
    for (const auto& f : kFiles)
        args.push_back(dir + "/" + f.first);
    // argv points into the strings of args, so args must be complete before this and outlive the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal has no exit status and counts as -1, which callers treat as
    // failure like any nonzero value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Drops what fn returns, so the callers count failures inside the function they pass.
template <typename Fn>
double Seconds(Fn&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Exits with 0 when the target is met, 1 when it is missed and 2 when nothing valid could be
// measured.
int main() {
    // The optional lets the try block cover just the creation of the directory, while the object
    // itself lives until main returns.
    std::optional<testsupport::TempDir> made;
    try {
        made.emplace();
    } catch (const std::exception&) {
        perror("mkdtemp");
        return 2;
    }
    const testsupport::TempDir& dir = *made;
    uint64_t seed = 1;
    for (const auto& [name, size] : kFiles) {
        // The seed goes up by one per file, so the three files differ in content.
        if (!WriteRandomFile(dir.path() + "/" + name, size, seed++)) {
            fprintf(stderr, "cannot write the data set in %s\n", dir.path().c_str());
            return 2;
        }
    }
    if (!WriteChecksumFile(dir.path())) {
        fprintf(stderr, "cannot write the checksum file\n");
        return 2;
    }
    // Warm the page cache and check that both sides work.
    if (ARDOCksumCheckDir(dir.path().c_str(), 1) != 0 || RunCksum(dir.path()) != 0) {
        fprintf(stderr, "verification or cksum failed on the data set\n");
        return 2;
    }

    // Starts above any plausible time, so the first repetition replaces it.
    double bestVerify = 1e9, bestCksum = 1e9;
    int failures = 0;
    // The two sides alternate within each repetition, so a slow phase of the machine is likely to
    // touch both, and the minimum discards the disturbed runs.
    for (int i = 0; i < kRepetitions; ++i) {
        bestCksum = std::min(bestCksum, Seconds([&] { failures += RunCksum(dir.path()) != 0; }));
        bestVerify = std::min(bestVerify, Seconds([&] { failures += ARDOCksumCheckDir(dir.path().c_str(), 1) != 0; }));
    }
    // A run that failed may have stopped early and look fast, so a single failure voids the whole
    // result.
    if (failures) {
        fprintf(stderr, "%d runs failed\n", failures);
        return 2;
    }
    // Below 1 means the verification was faster: 200 ms against 250 ms gives 0.80 and meets the
    // target.
    double ratio = bestVerify / bestCksum;
    printf("verify: %.1f ms, GNU cksum: %.1f ms (256 MiB in 3 files, best of %d)\n", bestVerify * 1e3,
           bestCksum * 1e3, kRepetitions);
    printf("verify/cksum ratio: %.2f (target <= %.2f)\n", ratio, kTarget);
    return ratio <= kTarget ? 0 : 1;
}
