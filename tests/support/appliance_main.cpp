// A command for people: runs the updater inside a fresh simulated appliance
// that holds an installed system and a whole sample patch in
// "/volume1/upd@te", shows the progress records while they are written, and
// then what the run left behind: the update log, the system-log lines, the
// boot and factory partitions, the volume and the recovery copy.
//
//   appliance demo            the maker's tool makes two keys (an encrypted
//                             file, one on a SoftHSM2 token), creates and
//                             signs the sample patch and the trust store
//                             that needs both;
//                             a tampered copy is refused; then a whole full
//                             update (the README's run); then a delta patch
//                             made from the previous version's patch, its
//                             size beside the full patch's, installed too
//   appliance run ARG...      runs "updater ARG..." on the hand-made patch
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "auth/rollback_floor.h"
#include "created_patch.h"
#include "full_patch.h"

namespace {

using appliance::Appliance;
using testsupport::kPatchDir;

constexpr char kInstalledUpdater[] = "/usr/sbin/updater";

void Show(const char* title, const std::string& text) {
    printf("---- %s ----\n%s", title, text.c_str());
    if (!text.empty() && text.back() != '\n') printf("\n");
}

std::string ReadOr(Appliance& app, const std::string& path) {
    return app.Exists(path) ? app.ReadFile(path) : "(missing)\n";
}

// "size  name" for every entry under dir (one level, directories marked).
std::string Listing(Appliance& app, const std::string& dir) {
    std::string host = app.HostPath(dir), out;
    DIR* d = opendir(host.c_str());
    if (!d) return "(missing)\n";
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        struct stat st {};
        lstat((host + "/" + n).c_str(), &st);
        char line[512];
        snprintf(line, sizeof line, "%12lld  %s%s\n", static_cast<long long>(st.st_size), n.c_str(),
                 S_ISDIR(st.st_mode) ? "/" : "");
        out += line;
    }
    return out.empty() ? "(empty)\n" : out;
}

// What the records mean (updater(8), PROGRESS RECORD), shown above them.
constexpr char kProgressLegend[] =
    "  (seconds since the start, then LETTER:VALUE:\n"
    "   A  admission: A:10 the version, model and room checks passed\n"
    "   P  boot media: 0 entered, 10 partition mounted, 30 images prepared, 40 old images backed up,\n"
    "      60 new images installed, 70 verified, 80 partition released, 100 factory partition and GRUB done\n"
    "   C  copy: 0 boot media done, up to 70 while the root archive is unpacked, 70 staged,\n"
    "      100 post-update actions begin\n"
    "   R  R:0 the update is complete\n"
    "   a negative value is a failure: the letter of the stage and minus the exit status)\n";

// Prints every new progress record while the updater runs.
class ProgressWatch {
public:
    explicit ProgressWatch(const std::string& hostPath)
        : path_(hostPath), start_(std::chrono::steady_clock::now()), thread_([this] { Loop(); }) {}
    ~ProgressWatch() {
        stop_ = true;
        thread_.join();
    }

private:
    void Loop() {
        std::string last;
        while (!stop_) {
            Poll(last);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Poll(last);
    }
    void Poll(std::string& last) {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        std::string record = s.str();
        size_t end = record.find(':', record.find(':') + 1);  // a reader takes the text up to the second colon
        if (end == std::string::npos) return;
        record.resize(end + 1);
        if (record == last) return;
        last = record;
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        printf("  %6.2f s  %s\n", t, record.c_str());
        fflush(stdout);
    }

    std::string path_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs the patch's updater with args, or through launcher (the installed
// program's verified launch) when given.
int RunAndShow(Appliance& app, const std::vector<std::string>& args, const std::vector<std::string>& launcher = {},
               const std::string& patchDir = kPatchDir) {
    std::vector<std::string> argv = launcher.empty() ? std::vector<std::string>{patchDir + "/updater"} : launcher;
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    Show(("patch directory " + patchDir).c_str(), Listing(app, patchDir));
    printf("==== %s\n", line.c_str());
    app.ClearSyslog();
    appliance::RunOptions opts;
    opts.cwd = "/";
    appliance::RunResult r;
    printf("---- progress records as they are written (/tmp/update.progress) ----\n%s", kProgressLegend);
    {
        ProgressWatch watch(app.HostPath("/tmp/update.progress"));
        r = app.Run(argv, opts);
    }
    if (!r.out.empty()) Show("standard output", r.out);
    if (!r.err.empty()) Show("standard error", r.err);
    printf("---- exit status: %d\n", r.status);
    Show("/tmp/update.message", ReadOr(app, "/tmp/update.message"));
    Show("/var/log/ardoupdate.log", ReadOr(app, "/var/log/ardoupdate.log"));
    std::string log;
    for (const auto& l : app.Syslog()) log += std::string("<").append(std::to_string(l.priority)) + "> " + l.message + "\n";
    Show("system log", log);

    app.Mount("/dev/ardoboot2", "/mnt/boot", "ext2");
    Show("boot partition /dev/ardoboot2", Listing(app, "/mnt/boot"));
    Show("boot partition checksum.ardo", ReadOr(app, "/mnt/boot/checksum.ardo"));
    app.Umount("/mnt/boot");
    app.Mount("/dev/ardoboot1", "/mnt/factory", "ext2");
    Show("factory partition /dev/ardoboot1 GRUB_VER", ReadOr(app, "/mnt/factory/GRUB_VER"));
    Show("factory partition boot/grub", Listing(app, "/mnt/factory/boot/grub"));
    app.Umount("/mnt/factory");
    Show("volume /volume1", Listing(app, "/volume1"));
    Show("volume checksum.ardo", ReadOr(app, "/volume1/checksum.ardo"));
    app.Mount("/dev/md0", "/mnt/root", "ext4");
    Show("recovery copy on the system partition (/dev/md0) .ardo/patch", Listing(app, "/mnt/root/.ardo/patch"));
    app.Umount("/mnt/root");
    return r.status;
}

Appliance& Prepare(Appliance& app) {
    printf("Preparing the appliance: installed system, boot and factory partitions, /volume1 and a sample patch...\n");
    fflush(stdout);
    testsupport::FullPatch patch;
    patch.root.segmentBytes = 4 << 20;
    patch.root.segments = 4;
    testsupport::PrepareFullUpdate(app, patch, 160ull << 20, 96ull << 20);
    return app;
}

// The words as a shell would take them back: a word with other characters
// than these in single quotes (a PKCS#11 URI holds ';').
std::string Words(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                       "/._-=:,@+%") == std::string::npos;
        line += (line.empty() ? "" : " ") + (plain ? a : "'" + a + "'");
    }
    return line;
}

void ShowRun(const std::vector<std::string>& argv, const appliance::RunResult& r) {
    printf("$ %s\n%s%s", Words(argv).c_str(), r.out.c_str(), r.err.c_str());
    if (r.status != 0) printf("(exit status %d)\n", r.status);
    fflush(stdout);
}

// The maker's side: the sample patch remade and signed by naos-patch, the
// appliance's trust store, and a tampered copy that is refused.
// The release before the sample patch, 6.2 build 25556: what the appliance
// runs. Its root file system is the sample's with a few bytes changed in
// each member; the root partition holds it as that release installed it.
constexpr char kPreviousPatch[] = "/root/maker/previous-patch";
constexpr char kDeltaPatch[] = "/volume1/upd@te-delta";

testsupport::CreateOptions MakerOptions() {
    testsupport::CreateOptions options;
    options.onRun = ShowRun;
    options.tokenKey = true;
    testsupport::OtherRelease previous;
    previous.dir = kPreviousPatch;
    previous.version = "6.2";
    previous.build = "25556";
    previous.changeTar = [](std::string& tar) {
        // The sample's members are 4 MiB each, a 512-byte header first.
        for (size_t member = 0; member + (4u << 20) <= tar.size(); member += 4u << 20)
            for (size_t at : {size_t{100000}, size_t{2u << 20}}) tar[member + 512 + at] ^= 0x20;
    };
    options.others = {previous};
    return options;
}

void MakeSignedPatch(Appliance& app) {
    printf("==== The maker's tool: the sample patch created and signed by two keys, an encrypted key file and\n"
           "     a key on a SoftHSM2 token (passphrase and PIN given on standard input), and the appliance's\n"
           "     trust store that needs both (threshold 2)\n");
    testsupport::RemakeWithTool(app, MakerOptions());
    Show(testsupport::kTrustStore, app.ReadFile(testsupport::kTrustStore));
    Show(AUTH_FLOOR_MINIMUM_FILE, app.ReadFile(AUTH_FLOOR_MINIMUM_FILE));
    std::vector<std::string> verify = {testsupport::kPatchTool, "verify", kPatchDir, "--trust",
                                       testsupport::kTrustStore, "--model", "ardo_x86_64_qn480", "--owner-check"};
    ShowRun(verify, app.Run(verify));

    printf("==== A tampered copy: one byte of its kernel changed\n");
    const std::string tampered = "/volume1/tampered";
    app.Run({"/bin/cp", "-a", kPatchDir, tampered});
    std::string kernel = app.ReadFile(tampered + "/zImage");
    kernel[kernel.size() / 2] ^= 0x20;
    app.WriteFile(tampered + "/zImage", kernel);
    verify[2] = tampered;
    ShowRun(verify, app.Run(verify));
    app.InstallUpdater(kInstalledUpdater);
    std::vector<std::string> launch = {kInstalledUpdater, "--launch", tampered};
    app.ClearSyslog();
    appliance::RunResult refused = app.Run(launch);
    ShowRun(launch, refused);
    std::string log;
    for (const auto& line : app.SyslogMessages())
        if (line.find("refused") != std::string::npos) log += line + "\n";
    Show("system log", log);
    Show("/tmp/update.message", ReadOr(app, "/tmp/update.message"));
    app.Remove(tampered);
    app.Remove("/tmp/update.message");
    app.Remove("/tmp/update.progress");
}

// A delta patch of the sample against the previous release, whose files
// the root partition holds: made, signed by both keys and inspected.
void MakeDeltaPatch(Appliance& app) {
    printf("==== A delta patch: the previous release (6.2 build 25556, what this appliance runs; its files on the root\n"
           "     partition /dev/md0) and the sample patch give hda1.delta in place of hda1.tgz\n");
    const std::string tar = std::string(testsupport::kMakerDir) + "/previous.tar";
    app.Run({"/usr/bin/xz", "-dc", std::string(kPreviousPatch) + "/hda1.tgz"}, appliance::OutputTo(tar));
    app.Mount("/dev/md0", "/mnt/installed", "ext4");
    app.Run({"/bin/tar", "-xf", tar, "-C", "/mnt/installed"});
    app.Umount("/mnt/installed");
    app.Remove(tar);
    std::vector<std::string> delta = {testsupport::kPatchTool, "delta", kDeltaPatch, "--old", kPreviousPatch, "--new",
                                      kPatchDir, "--trust", testsupport::kTrustStore};
    ShowRun(delta, app.Run(delta));
    testsupport::SignAsTheMaker(app, kDeltaPatch, MakerOptions());
    std::vector<std::string> inspect = {testsupport::kPatchTool, "inspect", kDeltaPatch, "--trust", testsupport::kTrustStore};
    ShowRun(inspect, app.Run(inspect));
    auto size = [&](const std::string& path) {
        struct stat st {};
        return stat(app.HostPath(path).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
    };
    long long full = size(std::string(kPatchDir) + "/hda1.tgz"), part = size(std::string(kDeltaPatch) + "/hda1.delta");
    printf("---- sizes ----\nfull patch  hda1.tgz    %12lld bytes\ndelta patch hda1.delta  %12lld bytes (%.2f %%)\n", full,
           part, full > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(full) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 2 && strcmp(argv[1], "demo") == 0) {
            Appliance app;
            MakeSignedPatch(Prepare(app));
            MakeDeltaPatch(app);
            // The installed program verifies the patch and runs the patch's
            // own program from the verified bytes.
            app.InstallUpdater(kInstalledUpdater);
            int status = RunAndShow(app, {}, {kInstalledUpdater, "--launch", kPatchDir});
            if (status != 0) return status;
            printf("==== The delta patch, installed the same way\n");
            return RunAndShow(app, {}, {kInstalledUpdater, "--launch", kDeltaPatch}, kDeltaPatch);
        }
        if (argc >= 2 && strcmp(argv[1], "run") == 0) {
            Appliance app;
            return RunAndShow(Prepare(app), std::vector<std::string>(argv + 2, argv + argc));
        }
        fprintf(stderr, "usage: %s demo | run [updater arguments...]\n", argv[0]);
        return 2;
    } catch (const std::exception& e) {
        fprintf(stderr, "appliance: %s\n", e.what());
        return 1;
    }
}
