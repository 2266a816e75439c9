// The root archive that "naos-patch create" makes, against the same tar
// compressed by plain xz (default preset, one block), in one simulated
// appliance on this machine's cores:
//  - staging the created archive takes at most 0.6 times the staging of
//    the plain one (its blocks decompress in parallel);
//  - the created archive is at most 1.03 times the size of the plain one.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/staging_helpers.h"
#include "support/appliance.h"

namespace {

using appliance::Appliance;
using benchsupport::Must;
using benchsupport::Seconds;
using benchsupport::Stage;

constexpr int kRepetitions = 5;
constexpr long long kTarMB = 160;
constexpr char kTool[] = "/usr/local/bin/naos-patch";

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long long SizeOf(Appliance& app, const std::string& path) {
    struct stat st {};
    return stat(app.HostPath(path).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int main() {
    Appliance app;
    app.AddVolume("/volume1", (kTarMB * 3) << 20);
    app.MakeDirs("/tmp/plain");
    app.MakeDirs("/tmp/inputs");
    benchsupport::MakeTextData(app, "/tmp/inputs/root.tar", kTarMB << 20);
    for (const char* name : {"zImage", "rd.gz", "updater"}) app.WriteFile(std::string("/tmp/inputs/") + name, name);
    app.WriteFile(kTool, ReadHostFile(NAOS_PATCH_BIN), 0755);

    printf("compressing %lld MB with plain xz (one block) and with naos-patch create...\n", kTarMB);
    fflush(stdout);
    Must(app.Run({"/usr/bin/xz", "-c", "-T1", "/tmp/inputs/root.tar"}, appliance::OutputTo("/tmp/plain/hda1.tgz")),
         "plain xz");
    Must(app.Run({kTool, "create", "/tmp/created", "--model", "bench", "--version", "7.1", "--build", "1", "--counter",
                  "0", "--kernel", "/tmp/inputs/zImage", "--ramdisk", "/tmp/inputs/rd.gz", "--updater",
                  "/tmp/inputs/updater", "--root-tar", "/tmp/inputs/root.tar"}),
         "naos-patch create");

    double plain = 1e9, created = 1e9;
    for (int i = 0; i < kRepetitions; i++) {
        // Alternate the order so that neither side always runs second.
        auto one = [&](double& best, const char* dir) { best = std::min(best, Seconds([&] { Stage(app, kTarMB * 1024, dir); })); };
        if (i % 2 == 0) {
            one(plain, "/tmp/plain");
            one(created, "/tmp/created");
        } else {
            one(created, "/tmp/created");
            one(plain, "/tmp/plain");
        }
    }

    int status = 0;
    auto report = [&status](const char* what, double ratio, double target) {
        bool ok = ratio <= target;
        printf("%s: %.3f (target <= %.2f)%s\n", what, ratio, target, ok ? "" : "  MISSED");
        if (!ok) status = 1;
    };
    report("staging time, created / plain xz archive", created / plain, 0.60);
    report("archive size, created / plain xz archive",
           static_cast<double>(SizeOf(app, "/tmp/created/hda1.tgz")) / static_cast<double>(SizeOf(app, "/tmp/plain/hda1.tgz")),
           1.03);
    return status;
}
