// Staging of the root archive compared with a bare "xz -cd" of the same
// archive into the same volume, in one simulated appliance:
//  - a single-block archive of 400 MB: staging at most 1.02 times xz;
//  - a multi-block archive: staging (all cores) at most 0.6 times a
//    single-threaded xz;
//  - the staging process stays under 8 MiB peak resident memory;
//  - a small archive does not wait out a one-second progress poll.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "updater/full_update/staging.h"
#include "updater/common/run_context.h"

namespace {

using appliance::Appliance;
using Clock = std::chrono::steady_clock;

// Timings of one run vary by a fifth on these machines: the best of five
// runs of each side is compared.
constexpr int kRepetitions = 5;
constexpr long long kArchiveMB = 400;

double Seconds(const std::function<void()>& fn) {
    auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Must(const appliance::RunResult& r, const char* what) {
    if (r.status != 0) {
        fprintf(stderr, "%s failed (%d): %s\n", what, r.status, r.err.c_str());
        exit(2);
    }
}

// Stages /tmp/patch/hda1.tgz onto /volume1 with decompression; returns the
// child's peak resident memory in KiB.
long Stage(Appliance& app, long long extractKB) {
    auto r = app.RunFn([extractKB] {
        UPDT_RUN_CONTEXT ctx;
        ctx.patchDir = "/tmp/patch";
        UPDT_PATCH_INFO info{};
        info.extractSizeKB = extractKB;
        if (UPDTMoveOrExtractPatch(ctx, &info, 1) != 0) return 1;
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        printf("%ld", ru.ru_maxrss);
        return 0;
    });
    Must(r, "staging");
    app.Remove("/volume1/ArdoUpgrade.tar");
    return std::stol(r.out);
}

void BareXz(Appliance& app, const char* threads) {
    Must(app.Run({"/usr/bin/xz", "-cd", threads, "/tmp/patch/hda1.tgz"},
                 appliance::OutputTo("/volume1/reference.tar")),
         "xz -cd");
    app.Remove("/volume1/reference.tar");
}

// Compresses szSource into the patch's root archive.
void Compress(Appliance& app, const char* szSource, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/xz", "-0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-c", szSource});
    Must(app.Run(argv, appliance::OutputTo("/tmp/patch/hda1.tgz")), "compress");
}

// Writes text-like data that compresses as a root archive does: random bytes
// in base64, 76 characters a line.
void MakeTextData(Appliance& app, const char* szPath, long long bytes) {
    Must(app.RunFn([szPath, bytes] {
             static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             int in = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
             int out = open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
             if (in < 0 || out < 0) return 1;
             unsigned char raw[57 * 1024];
             std::string text;
             for (long long left = bytes; left > 0;) {
                 if (read(in, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) return 1;
                 text.clear();
                 for (size_t line = 0; line < sizeof raw; line += 57) {
                     for (size_t i = line; i < line + 57; i += 3) {
                         unsigned v = raw[i] << 16 | raw[i + 1] << 8 | raw[i + 2];
                         for (int shift : {18, 12, 6, 0}) text += kDigits[(v >> shift) & 63];
                     }
                     text += '\n';
                 }
                 size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(text.size())));
                 if (write(out, text.data(), n) != static_cast<ssize_t>(n)) return 1;
                 left -= static_cast<long long>(n);
             }
             return close(out) == 0 && close(in) == 0 ? 0 : 1;
         }),
         "make data");
}

struct Result {
    double staging = 1e9, reference = 1e9;
    long rssKB = 0;
};

Result Measure(Appliance& app, const std::vector<std::string>& compressOptions, const char* referenceThreads) {
    Compress(app, "/tmp/data.tar", compressOptions);
    Result res;
    auto reference = [&] { res.reference = std::min(res.reference, Seconds([&] { BareXz(app, referenceThreads); })); };
    auto staging = [&] {
        long rss = 0;
        res.staging = std::min(res.staging, Seconds([&] { rss = Stage(app, kArchiveMB * 1024); }));
        res.rssKB = std::max(res.rssKB, rss);
    };
    // Alternate the order so that neither side always runs second.
    for (int i = 0; i < kRepetitions; i++) {
        if (i % 2 == 0) {
            reference();
            staging();
        } else {
            staging();
            reference();
        }
    }
    return res;
}

}  // namespace

int main() {
    Appliance app;
    app.AddVolume("/volume1", (kArchiveMB * 3) << 20);
    app.MakeDirs("/tmp/patch");
    MakeTextData(app, "/tmp/data.tar", kArchiveMB << 20);

    int status = 0;
    auto report = [&status](const char* what, double ratio, double target) {
        bool ok = ratio <= target;
        printf("%s: %.2f (target <= %.2f)%s\n", what, ratio, target, ok ? "" : "  MISSED");
        if (!ok) status = 1;
    };

    Result single = Measure(app, {"-T1"}, "-T1");
    report("staging/xz ratio, one block", single.staging / single.reference, 1.02);
    Result multi = Measure(app, {"-T2", "--block-size=16MiB"}, "-T1");
    report("staging/single-threaded xz ratio, several blocks", multi.staging / multi.reference, 0.60);
    report("staging peak resident memory / 8 MiB", std::max(single.rssKB, multi.rssKB) / 8192.0, 1.00);

    // A small archive: the end of xz is noticed at once, not at the next
    // one-second poll.
    MakeTextData(app, "/tmp/small.tar", 65536);
    Compress(app, "/tmp/small.tar", {});
    double small = 1e9;
    for (int i = 0; i < kRepetitions; i++) small = std::min(small, Seconds([&] { Stage(app, 64); }));
    report("small archive staging time / one-second poll", small / 1.0, 0.50);
    return status;
}
