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

#include "bench/staging_helpers.h"
#include "support/appliance.h"

namespace {

using appliance::Appliance;
using benchsupport::MakeTextData;
using benchsupport::Must;
using benchsupport::Seconds;
using benchsupport::Stage;

// Timings of one run vary by a fifth on these machines: the best of five
// runs of each side is compared.
constexpr int kRepetitions = 5;
constexpr long long kArchiveMB = 400;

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
