// "naos-patch create" of a root tree, against the same tree through
// "tar | xz -T0 -6" and the tar compressed by plain xz (default preset,
// one block), in one simulated appliance on this machine's cores:
//  - the whole create (its checks, copies, checksums and manifest
//    included) takes at most 1.05 times "tar | xz -T0 -6" (one run each);
//  - staging the created archive takes at most 0.6 times the staging of
//    the plain one (its blocks decompress in parallel);
//  - the created archive is at most 1.03 times the size of the plain one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/staging_helpers.h"
#include "support/appliance.h"
#include "support/sample_patch.h"

namespace {

using appliance::Appliance;
using benchsupport::Must;
using benchsupport::Seconds;
using benchsupport::Stage;

extern "C" char** environ;

constexpr int kRepetitions = 5;
constexpr long long kTarMB = 160;
constexpr int kTreeFiles = 40;   // of kTarMB / kTreeFiles each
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

// "tar -cf - -C tree . | xz -T0 -6 > output", two programs and a pipe, as
// a shell would run them. 0 when both succeed.
int TarThroughXz(const char* tree, const char* output) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t tarIo, xzIo;
    posix_spawn_file_actions_init(&tarIo);
    posix_spawn_file_actions_adddup2(&tarIo, fds[1], 1);
    posix_spawn_file_actions_addclose(&tarIo, fds[0]);
    posix_spawn_file_actions_init(&xzIo);
    posix_spawn_file_actions_adddup2(&xzIo, fds[0], 0);
    posix_spawn_file_actions_addclose(&xzIo, fds[1]);
    posix_spawn_file_actions_addopen(&xzIo, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* tarArgv[] = {"/bin/tar", "-cf", "-", "-C", tree, ".", nullptr};
    const char* xzArgv[] = {"/usr/bin/xz", "-T0", "-6", "-c", nullptr};
    pid_t tar = -1, xz = -1;
    int started = posix_spawn(&tar, tarArgv[0], &tarIo, nullptr, const_cast<char**>(tarArgv), environ) == 0 &&
                  posix_spawn(&xz, xzArgv[0], &xzIo, nullptr, const_cast<char**>(xzArgv), environ) == 0;
    close(fds[0]);
    close(fds[1]);
    posix_spawn_file_actions_destroy(&tarIo);
    posix_spawn_file_actions_destroy(&xzIo);
    int ok = started;
    for (pid_t pid : {tar, xz}) {
        int status = -1;
        if (pid > 0 && (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) ok = 0;
    }
    return ok ? 0 : 1;
}

}  // namespace

int main() {
    Appliance app;
    app.AddVolume("/volume1", (kTarMB * 3) << 20);
    app.MakeDirs("/tmp/plain");
    app.MakeDirs("/tmp/inputs/tree/usr/lib");
    // The root tree: text-like files in parts, as a root file system holds
    // many; the boot files of realistic sizes.
    for (int i = 0; i < kTreeFiles; i++)
        benchsupport::MakeTextData(app, ("/tmp/inputs/tree/usr/lib/part" + std::to_string(i)).c_str(), (kTarMB << 20) / kTreeFiles);
    app.WriteFile("/tmp/inputs/tree/etc/motd", "welcome\n");
    app.WriteFile("/tmp/inputs/zImage", testsupport::SampleContent("zImage", 4 << 20, 1));
    app.WriteFile("/tmp/inputs/rd.gz", testsupport::SampleContent("rd.gz", 6 << 20, 1));
    app.WriteFile("/tmp/inputs/updater", testsupport::SampleProgram(3 << 20, 1), 0755);
    app.WriteFile(kTool, ReadHostFile(NAOS_PATCH_BIN), 0755);
    Must(app.Run({"/bin/tar", "-cf", "/tmp/inputs/root.tar", "-C", "/tmp/inputs/tree", "."}), "tar");

    printf("compressing %lld MB with tar | xz -T0 -6, plain xz (one block) and naos-patch create...\n", kTarMB);
    fflush(stdout);
    double reference = Seconds([&] { Must(app.RunFn([] { return TarThroughXz("/tmp/inputs/tree", "/tmp/reference.txz"); }), "tar | xz"); });
    Must(app.Run({"/usr/bin/xz", "-c", "-T1", "/tmp/inputs/root.tar"}, appliance::OutputTo("/tmp/plain/hda1.tgz")),
         "plain xz");
    double create = Seconds([&] {
        Must(app.Run({kTool, "create", "/tmp/created", "--model", "bench", "--version", "7.1", "--build", "1", "--counter",
                      "0", "--kernel", "/tmp/inputs/zImage", "--ramdisk", "/tmp/inputs/rd.gz", "--updater",
                      "/tmp/inputs/updater", "--root-tree", "/tmp/inputs/tree", "--no-progress"}),
             "naos-patch create");
    });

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
    printf("create %.1f s, tar | xz -T0 -6 %.1f s\n", create, reference);
    report("create time, naos-patch create / tar | xz -T0 -6", create / reference, 1.05);
    report("staging time, created / plain xz archive", created / plain, 0.60);
    report("archive size, created / plain xz archive",
           static_cast<double>(SizeOf(app, "/tmp/created/hda1.tgz")) / static_cast<double>(SizeOf(app, "/tmp/plain/hda1.tgz")),
           1.03);
    return status;
}
