#include "support/cut_sweep.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <tuple>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "boot/boot_lock.h"
#include "lib/cksum/cksum_check_dir.h"
#include "lib/cksum/cksum_crc.h"
#include "support/appliance.h"
#include "support/boot_partition.h"
#include "support/created_patch.h"
#include "support/full_patch.h"
#include "updater/common/staged_names.h"

namespace testsupport {

// The helpers up to CutRun are shared with the fault sweep (cut_sweep.h).

using appliance::Appliance;

constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kCutDir[] = "/run/cut";
constexpr char kFired[] = "/run/cut/fired";
// The calls that switch or make durable a file of the update. Renames and
// unlinks that follow each other with nothing in between are one step.
constexpr char kSwitchCalls[] = "rename,renameat,renameat2,unlink,unlinkat,fsync,fdatasync,sync,syncfs";
constexpr char kCopyBoot[] = "/dev/cutcopy-boot";
constexpr char kCopyFactory[] = "/dev/cutcopy-factory";
constexpr int kSigKillStatus = 128 + SIGKILL;

constexpr char kInstalled[] = "/usr/sbin/updater";
constexpr char kFloor[] = "/etc/updater/rollback.floor";
// The signed road's patch counter, which the floor must reach.
constexpr unsigned long long kSignedCounter = 3;
// The companions of the signed road's patch (path, content): a package
// directory, the index database, the disk pack image and the SAS tool.
const std::vector<std::pair<std::string, std::string>> kCompanionFiles = {
    {"packages/base.spk", std::string(6000, 'p')},
    {"packages/extra/media.spk", "media package\n"},
    {"indexdb.txz", std::string(3000, 'i')},
    {"ardohdpack_img.txz", std::string(2000, 'h')},
    {"sas_fw_upgrade_tool/sas_flash", "#!/bin/sh\nexit 0\n"},
};
// Room left on the signed road's volume: the backup of the boot images
// fits, the decompressed archive and the margin the staging wants do not.
constexpr uint64_t kSignedRoomBytes = 11ull << 20;

std::string Updater() { return std::string(kPatchDir) + "/updater"; }

std::vector<std::string> UpdateCommand(Road road) {
    if (road == Road::kSigned) return {kInstalled, "--launch", kPatchDir};
    return {Updater()};
}

std::vector<std::string> UnderStrace(std::vector<std::string> options, Road road) {
    options.insert(options.begin(), kStrace);
    options.insert(options.end(), {"-e", std::string("inject=") + kPauseCall + ":retval=0", "--"});
    for (const std::string& word : UpdateCommand(road)) options.push_back(word);
    return options;
}

std::vector<std::string> UnpausedUpdater(Road road) {
    // Its children too: with the filter in the kernel only the pauses stop.
    return UnderStrace({"-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + kPauseCall},
                       road);
}

appliance::RunOptions InTmp() {
    appliance::RunOptions o;
    o.cwd = "/tmp";
    return o;
}

// A run under strace: the leak checker of a sanitizer build cannot work in
// a traced process and would end it with an error at exit.
appliance::RunOptions TracedInTmp() {
    appliance::RunOptions o = InTmp();
    const char* asan = getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    return o;
}

// Appliances are made one at a time: the constructor numbers them with a
// plain counter.
std::unique_ptr<Appliance> NewAppliance() {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    return std::make_unique<Appliance>();
}

// The appliance's PID namespace as readlink shows it ("pid:[N]"); a stand-in
// kills nothing unless it runs in it.
std::string PidNamespace(const Appliance& a) {
    char buf[64] = {};
    std::string link = "/proc/" + std::to_string(a.KeeperPid()) + "/ns/pid";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cut sweep: no pid namespace of the appliance");
    return std::string(buf, static_cast<size_t>(n));
}

// Kills every process of the appliance but its first one.
void KillEverything(Appliance& a) {
    std::string ns = PidNamespace(a);
    a.RunFn([&] {
        char buf[64] = {};
        ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
        if (n <= 0 || ns != std::string(buf, static_cast<size_t>(n))) return 1;
        kill(-1, SIGKILL);
        return 0;
    });
}

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Where the real tool waits while its stand-in holds its path.
std::string RealBeside(const std::string& tool) {
    return tool.substr(0, tool.rfind('/')) + "/.cut-real/" + Basename(tool);
}

// Puts a stand-in script at tool's path, the real tool beside it; the body
// finds the real tool in "$real".
void InstallStandIn(Appliance& a, const std::string& tool, const std::string& body) {
    const std::string real = RealBeside(tool);
    if (a.RunFn([&] {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(real).parent_path(), ec);
            return rename(tool.c_str(), real.c_str()) == 0 ? 0 : 1;
        }).status != 0)
        throw std::runtime_error("cut sweep: cannot move " + tool + " aside");
    a.InstallScript(tool, "real=" + Quote(real) + "\n" + body);
}

void InstallCut(Appliance& a, const CutPoint& p) {
    std::string body =
        "# Counts the calls of " + p.target + " and cuts the run at call " + std::to_string(p.nth) + ".\n" +
        "n=0\n[ -f /run/cut/count ] && read n < /run/cut/count\nn=$((n + 1))\necho $n > /run/cut/count\n" +
        "if [ $n -ne " + std::to_string(p.nth) + " ] || [ \"$(/usr/bin/readlink /proc/self/ns/pid)\" != " +
        Quote(PidNamespace(a)) + " ]; then exec \"$real\" \"$@\"; fi\n";
    if (p.kind != CutKind::kBefore) body += "\"$real\" \"$@\"\n";
    if (p.kind == CutKind::kHalf) {
        if (Basename(p.target) == "cp") {
            // The target is the last argument, or the source's name in it.
            body += "for arg; do src=$dst; dst=$arg; done\n[ -d \"$dst\" ] && dst=\"$dst/${src##*/}\"\n";
        } else {
            body += "dst=$(/usr/bin/readlink /proc/$$/fd/1)\n";
        }
        body += "if [ -f \"$dst\" ]; then size=$(/usr/bin/stat -c %s \"$dst\"); "
                "/usr/bin/truncate -s $((size / 2)) \"$dst\"; fi\n";
    }
    body += ": > /run/cut/fired\n/usr/bin/kill -9 -1\nkill -9 $$\n";
    InstallStandIn(a, p.target, body);
}

void RemoveStandIn(Appliance& a, const std::string& tool) {
    const std::string real = RealBeside(tool);
    a.RunFn([&] { return rename(real.c_str(), tool.c_str()) == 0 ? 0 : 1; });
}

// Reads a device with O_DIRECT (what the device itself holds, not the page
// cache above it) and writes it onto another.
int CopyDirect(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0) return 1;
    constexpr size_t kChunk = 1 << 20;
    void* buf = nullptr;
    if (posix_memalign(&buf, 4096, kChunk) != 0) return 2;
    int rc = 0;
    for (;;) {
        ssize_t n = read(in, buf, kChunk);
        if (n < 0) rc = 3;
        if (n <= 0) break;
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            rc = 4;
            break;
        }
    }
    free(buf);
    if (fsync(out) != 0) rc = 5;
    close(in);
    close(out);
    return rc;
}

uint64_t DeviceBytes(Appliance& a, const std::string& dev) {
    auto r = a.RunFn([&] {
        int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t bytes = 0;
        if (fd < 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0) return 1;
        printf("%llu", static_cast<unsigned long long>(bytes));
        close(fd);
        return 0;
    });
    if (r.status != 0) throw std::runtime_error("cut sweep: size of " + dev);
    return std::stoull(r.out);
}

// Regular files by name: their size and CRC, computed inside the appliance
// (the images are megabytes; only these few bytes cross the pipe).
using FileSet = std::map<std::string, std::string>;

// "size:crc" of a file, read in the appliance (buf: a work buffer);
// empty when it cannot be read.
std::string Digest(const std::filesystem::path& path, std::vector<char>& buf) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    uint32_t crc = 0;
    uint64_t total = 0;
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0; total += static_cast<uint64_t>(n))
        crc = ARDOCksumCrcUpdate(crc, buf.data(), static_cast<size_t>(n));
    close(fd);
    char text[48];
    snprintf(text, sizeof text, "%llu:%08x", static_cast<unsigned long long>(total), ARDOCksumCrcFinish(crc, total));
    return text;
}

// Lines "key digest" printed in the appliance, as a map.
FileSet ParseDigests(const appliance::RunResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error("cut sweep: cannot read the files of " + what);
    FileSet files;
    std::istringstream lines(r.out);
    for (std::string name, digest; lines >> name >> digest;) files[name] = digest;
    return files;
}

// Regular files by name: their size and CRC, computed inside the appliance
// (the images are megabytes; only these few bytes cross the pipe).
FileSet ReadDigests(Appliance& a, const std::string& dir) {
    return ParseDigests(a.RunFn([&] {
        std::vector<char> buf(1 << 20);
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.symlink_status().type() != std::filesystem::file_type::regular) continue;
            std::string digest = Digest(e.path(), buf);
            if (digest.empty()) return 1;
            printf("%s %s\n", e.path().filename().c_str(), digest.c_str());
        }
        return 0;
    }), dir);
}

// The regular files at the given paths and below those that are
// directories, by path relative to base: size and CRC. Missing paths are
// left out.
FileSet ReadTreeDigests(Appliance& a, const std::string& base, const std::vector<std::string>& names) {
    return ParseDigests(a.RunFn([&] {
        namespace fs = std::filesystem;
        std::vector<char> buf(1 << 20);
        std::vector<fs::path> files;
        for (const std::string& name : names) {
            fs::path top = fs::path(base) / name;
            std::error_code ec;
            if (fs::symlink_status(top, ec).type() == fs::file_type::directory) {
                for (const auto& e : fs::recursive_directory_iterator(top))
                    if (e.symlink_status().type() == fs::file_type::regular) files.push_back(e.path());
            } else if (fs::symlink_status(top, ec).type() == fs::file_type::regular) {
                files.push_back(top);
            }
        }
        for (const fs::path& f : files) {
            std::string digest = Digest(f, buf);
            if (digest.empty()) return 1;
            printf("%s %s\n", fs::relative(f, base).c_str(), digest.c_str());
        }
        return 0;
    }), base);
}

MediaSet ReadMediaSet(Appliance& a, const std::string& dir) {
    MediaSet set;
    set.files = ReadDigests(a, dir);
    if (set.files.erase("checksum.ardo") == 0) return set;
    std::istringstream in(a.ReadFile(dir + "/checksum.ardo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string sum, size, name;
        if (line.empty() || line[0] == '#' || !(fields >> sum >> size >> name)) continue;
        set.listed.insert(name);
    }
    return set;
}

// "old" or "new" when dir holds that whole set and verifies against its
// checksum file; otherwise what it holds, file by file.
std::string Classify(Appliance& a, const std::string& dir, const MediaSet& oldSet, const MediaSet& newSet) {
    MediaSet now = ReadMediaSet(a, dir);
    bool verifies = a.RunFn([&] { return ARDOCksumVerifyDir(dir.c_str()) == 0 ? 0 : 1; }).status == 0;
    auto holds = [&now](const MediaSet& set) {
        return std::includes(now.listed.begin(), now.listed.end(), set.listed.begin(), set.listed.end()) &&
               std::all_of(set.files.begin(), set.files.end(), [&now](const auto& f) {
                   auto it = now.files.find(f.first);
                   return it != now.files.end() && it->second == f.second;
               });
    };
    if (verifies && holds(newSet)) return "new";
    if (verifies && holds(oldSet)) return "old";
    std::set<std::string> names;
    for (const FileSet* set : {&oldSet.files, &newSet.files, static_cast<const FileSet*>(&now.files)})
        for (const auto& f : *set) names.insert(f.first);
    std::string text = verifies ? "verifies, but holds" : "fails its checksum file; holds";
    for (const auto& n : names) {
        auto it = now.files.find(n);
        std::string state = "missing";
        if (it != now.files.end()) {
            auto o = oldSet.files.find(n), w = newSet.files.find(n);
            if (w != newSet.files.end() && it->second == w->second)
                state = "new";
            else if (o != oldSet.files.end() && it->second == o->second)
                state = "old";
            else
                state = "other(" + it->second.substr(0, it->second.find(':')) + " bytes)";
        }
        text += " " + n + "=" + state;
    }
    text += "; checksum file lists";
    for (const auto& n : now.listed) text += " " + n;
    return text;
}

// Mounts dev at a point of its own, classifies the boot set (top) or the
// GRUB set ("boot/grub"), unmounts.
std::string ClassifyDevice(Appliance& a, const std::string& dev, bool grub, const SweepPlan& plan,
                           unsigned long flags) {
    const std::string point = "/mnt/cutcheck";
    a.Mount(dev, point, "ext2", flags);
    std::string what;
    try {
        what = grub ? Classify(a, point + "/boot/grub", plan.oldGrub, plan.newGrub)
                    : Classify(a, point, plan.oldBoot, plan.newBoot);
    } catch (...) {
        a.Umount(point);
        throw;
    }
    a.Umount(point);
    return what;
}

// The boot set and the GRUB set as the partitions hold them.
std::pair<MediaSet, MediaSet> ReadMedia(Appliance& a) {
    const std::string point = "/mnt/cutcheck";
    a.Mount(kBootDev, point, "ext2");
    MediaSet boot = ReadMediaSet(a, point);
    a.Umount(point);
    a.Mount(kFactoryDev, point, "ext2");
    MediaSet grub = ReadMediaSet(a, point + "/boot/grub");
    a.Umount(point);
    return {boot, grub};
}

std::vector<std::string> MountPoints(Appliance& a) {
    std::vector<std::string> points;
    std::istringstream in(a.ReadFile("/proc/mounts"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string dev, point;
        fields >> dev >> point;
        points.push_back(point);
    }
    return points;
}

// What a reboot clears: the dead run's mounts, "/tmp", the boot semaphore
// (in the appliance's IPC namespace), the named lock files, the install
// counter.
void Reboot(Appliance& a, const std::vector<std::string>& baseline) {
    std::vector<std::string> now = MountPoints(a);
    std::multiset<std::string> keep(baseline.begin(), baseline.end());
    std::vector<std::string> leftover;
    for (const auto& p : now) {
        auto it = keep.find(p);
        if (it != keep.end())
            keep.erase(it);
        else
            leftover.push_back(p);
    }
    a.RunFn([&] {
        for (auto it = leftover.rbegin(); it != leftover.rend(); ++it)
            if (umount2(it->c_str(), 0) != 0) umount2(it->c_str(), MNT_DETACH);
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/tmp", ec))
            std::filesystem::remove_all(e.path(), ec);
        std::filesystem::remove_all("/run/ardosdk/lock", ec);
        int id = semget(ARDO_BOOT_SEM_KEY, 0, 0);
        if (id >= 0) semctl(id, 0, IPC_RMID);
        return 0;
    });
    a.SetKernelFile("ardo_install_flag", "0\n");
}

std::string LogTail(Appliance& a, size_t lines) {
    std::vector<std::string> all = a.SyslogMessages();
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); i++) out += "\n    | " + all[i];
    return out;
}

// The signed road's parts after the hand-made patch: the installed
// program and the volume short of room.
void FinishSignedRoad(Appliance& a) {
    a.InstallUpdater(kInstalled);
    LeaveRoomOnVolume(a, "/volume1", kSignedRoomBytes);
}

void PlanRoad(Appliance& a, SweepPlan& plan) {
    // On the signed road the patch's program is as a product ships it,
    // without its debug information: each run hashes it twice (the launch,
    // the full update).
    plan.tarBytes = PrepareFullUpdate(a, {.stripUpdater = plan.road == Road::kSigned});
    if (plan.road == Road::kUnsigned) return;
    // The companions, made where the tool finds them.
    const std::string c = std::string(kMakerDir) + "/companions/";
    for (const auto& [path, content] : kCompanionFiles) a.WriteFile(c + path, content);
    CreateOptions options;
    options.counter = kSignedCounter;
    options.createArgs = {"--packages", c + "packages", "--indexdb", c + "indexdb.txz", "--hdpack-img",
                          c + "ardohdpack_img.txz", "--sas-tool", c + "sas_fw_upgrade_tool"};
    RemakeWithTool(a, options);
    a.Remove(std::string(kMakerDir) + "/companions");
    auto files = std::make_shared<SignedRoadFiles>();
    auto list = a.RunFn([] {
        for (const auto& e : std::filesystem::recursive_directory_iterator(kPatchDir))
            if (e.symlink_status().type() == std::filesystem::file_type::regular)
                printf("%o %s\n", static_cast<unsigned>(e.symlink_status().permissions()),
                       std::filesystem::relative(e.path(), kPatchDir).c_str());
        return 0;
    });
    std::istringstream in(list.out);
    for (std::string mode, path; in >> mode >> path;)
        files->patch.push_back({path, a.ReadFile(std::string(kPatchDir) + "/" + path),
                                static_cast<unsigned>(std::stoul(mode, nullptr, 8))});
    files->trust = a.ReadFile(kTrustStore);
    plan.signedFiles = files;
    // What the patch holds now is what the staging must leave, under the
    // staged names.
    plan.staged.clear();
    for (const UPDT_MOVED_ITEM& item : UPDT_MOVED_ITEMS)
        for (const auto& [path, digest] : ReadTreeDigests(a, kPatchDir, {item.szPatchName}))
            plan.staged[item.szStagedName + path.substr(strlen(item.szPatchName))] = digest;
    FinishSignedRoad(a);
}

void PrepareRoad(Appliance& a, const SweepPlan& plan) {
    if (plan.road == Road::kUnsigned) {
        PrepareFullUpdate(a);
        return;
    }
    PrepareFullUpdate(a, {.writePatch = false});
    a.MakeDirs(kPatchDir, 0755);
    for (const SignedRoadFiles::File& f : plan.signedFiles->patch)
        a.WriteFile(std::string(kPatchDir) + "/" + f.path, f.content, f.mode);
    a.MakeDirs("/etc.defaults/updater", 0755);
    a.WriteFile(kTrustStore, plan.signedFiles->trust);
    FinishSignedRoad(a);
}

void CheckStagedResult(Appliance& a, const SweepPlan& plan, const std::string& when, std::vector<std::string>& failures,
                       bool movedToo) {
    std::string sums = a.Exists("/volume1/checksum.ardo") ? a.ReadFile("/volume1/checksum.ardo") : "";
    bool verifies = a.RunFn([] { return ARDOCksumVerifyDir("/volume1") == 0 ? 0 : 1; }).status == 0;
    bool tgz = verifies && sums.find(" ArdoUpgrade.tar.gz ") != std::string::npos;
    if (plan.road == Road::kSigned) {
        std::vector<std::string> names;
        for (const UPDT_MOVED_ITEM& item : UPDT_MOVED_ITEMS) names.push_back(item.szStagedName);
        FileSet now = ReadTreeDigests(a, "/volume1", names);
        if (now != plan.staged) {
            std::string text;
            for (const auto& [path, digest] : plan.staged)
                if (!now.count(path) || now[path] != digest)
                    text += " " + path + (now.count(path) ? "(other)" : "(missing)");
            for (const auto& [path, digest] : now)
                if (!plan.staged.count(path)) text += " " + path + "(unexpected)";
            failures.push_back(when + " the volume does not hold the patch's files under their staged names:" + text);
        }
        if (!tgz) failures.push_back(when + " the moved archive does not match its checksum line: " + sums);
        return;
    }
    const std::string tar = "/volume1/ArdoUpgrade.tar";
    if (!a.Exists(tar) && !(movedToo && tgz)) {
        failures.push_back(when + " no staged archive");
        return;
    }
    bool decompressed = verifies && sums.find(" ArdoUpgrade.tar ") != std::string::npos &&
                        a.RunFn([&] {
                            struct stat st {};
                            return stat(tar.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == plan.tarBytes
                                       ? 0
                                       : 1;
                        }).status == 0;
    if (!decompressed && !(movedToo && tgz))
        failures.push_back(when + " the staged archive does not match its checksum line: " + sums);
}

void CheckFloor(Appliance& a, const SweepPlan& plan, const std::string& when, std::vector<std::string>& failures) {
    if (plan.road != Road::kSigned) return;
    std::string floor = a.Exists(kFloor) ? a.ReadFile(kFloor) : "(none)";
    if (floor != std::to_string(kSignedCounter) + "\n") failures.push_back(when + " the rollback floor is " + floor);
}

void CheckRecoveryCopy(Appliance& a, const std::string& when, std::vector<std::string>& failures) {
    const std::string point = "/mnt/cutroot";
    a.Mount("/dev/md0", point, "ext4", MS_RDONLY);
    appliance::RunResult r = a.Run({Updater(), "-a", point}, InTmp());
    a.Umount(point);
    if (r.status != 0) failures.push_back(when + " the recovery copy fails -a (" + std::to_string(r.status) + ")");
}

// The end state of a completed run: new boot media, new GRUB, the staged
// result and the recovery copy.
void CheckCompleted(Appliance& a, const SweepPlan& plan, std::vector<std::string>& failures) {
    std::string boot = ClassifyDevice(a, kBootDev, false, plan, 0);
    if (boot != "new") failures.push_back("after the second run the boot partition " + boot);
    std::string grub = ClassifyDevice(a, kFactoryDev, true, plan, 0);
    if (grub != "new") failures.push_back("after the second run GRUB " + grub);
    CheckStagedResult(a, plan, "after the second run", failures);
    CheckRecoveryCopy(a, "after the second run", failures);
    CheckFloor(a, plan, "after the second run", failures);
}

TraceLine ParseTrace(const std::string& line) {
    TraceLine t;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return t;
    t.pid = atoi(line.substr(0, sp).c_str());
    t.rest = line.substr(line.find_first_not_of(' ', sp));
    return t;
}

std::string FirstQuoted(const std::string& s) {
    size_t a = s.find('"');
    size_t b = a == std::string::npos ? a : s.find('"', a + 1);
    return b == std::string::npos ? "" : s.substr(a + 1, b - a - 1);
}

bool IsSwitchCall(const std::string& name) {
    std::istringstream in(kSwitchCalls);
    for (std::string c; std::getline(in, c, ',');)
        if (c == name) return true;
    return false;
}

// Tools whose stand-in would be its own interpreter, the tracer, and the
// patch's own files (their checksum lines must stay true).
bool Cuttable(const std::string& path) {
    std::string base = Basename(path);
    if (base == "sh" || base == "dash" || base == "bash" || base == "strace") return false;
    return path.rfind(std::string(kPatchDir) + "/", 0) != 0;
}

// Switches of the file systems the update changes; the run's own files in
// "/tmp" (but "/tmp/bootmnt"), "/run", "/var" and "/proc" are not.
bool Relevant(const std::string& text) {
    for (const char* skip : {"</tmp/", "\"/tmp/", "</run/", "\"/run/", "</var/", "\"/var/", "</proc/", "\"/proc/"}) {
        size_t at = text.find(skip);
        while (at != std::string::npos) {
            if (text.compare(at + 1, 12, "/tmp/bootmnt") != 0) return false;
            at = text.find(skip, at + 1);
        }
    }
    return true;
}

bool StagingCall(const std::string& text) {
    for (const char* mark : {"statfs(\"/volume1\"", "/volume1/ArdoUpgrade", "/volume1/checksum.ardo", "\"/usr/bin/xz\"",
                             "\"/bin/xz\""})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

// Runs the update cut at point, then kills whatever of the appliance is
// left. true when the cut happened.
bool CutRun(Appliance& a, Road road, const CutPoint& point, appliance::RunResult* pFirst) {
    a.MakeDirs(kCutDir);
    bool fired = false;
    if (point.kind == CutKind::kSwitch) {
        *pFirst = a.Run(UnderStrace({"-qq", "-o", "/dev/null", "-e", "trace=" + point.target + "," + kPauseCall, "-e",
                                     "inject=" + point.target + ":signal=KILL:when=" + std::to_string(point.nth)},
                                    road),
                        TracedInTmp());
        fired = pFirst->status == kSigKillStatus;
    } else {
        InstallCut(a, point);
        *pFirst = a.Run(UnpausedUpdater(road), TracedInTmp());
        fired = a.Exists(kFired);
    }
    KillEverything(a);
    return fired;
}

std::string CutPoint::Name() const {
    std::string base = Basename(target) + "#" + std::to_string(nth);
    switch (kind) {
        case CutKind::kBefore: return base + " before";
        case CutKind::kAfter: return base + " after";
        case CutKind::kHalf: return base + " half-written";
        case CutKind::kSwitch: return "before " + base;
    }
    return base;
}

SweepPlan PlanSweep(Road road) {
    SweepPlan plan;
    plan.road = road;
    auto a = NewAppliance();
    PlanRoad(*a, plan);
    std::tie(plan.oldBoot, plan.oldGrub) = ReadMedia(*a);
    a->MakeDirs(kCutDir);
    const std::string trace = std::string(kCutDir) + "/trace";
    auto r = a->Run(UnderStrace({"-f", "--seccomp-bpf", "-qq", "-y", "-s", "200", "-o", trace, "-e",
                                 std::string("trace=execve,execveat,") + kSwitchCalls + "," + kPauseCall},
                                road),
                    TracedInTmp());
    if (r.status != 0) throw std::runtime_error("cut sweep: the uncut run failed (" + std::to_string(r.status) + ")" + LogTail(*a, 20));
    std::tie(plan.newBoot, plan.newGrub) = ReadMedia(*a);

    // Events in order: tool starts (any process) and switches of the
    // updater process (the first one traced).
    std::istringstream in(a->ReadFile(trace));
    int mainPid = 0;
    std::map<int, std::string> pendingExec;
    std::map<std::string, int> perCall, perTool;
    std::map<std::string, std::string> resolved;
    bool lastWasStep = false;
    auto started = [&](const std::string& path, const std::string& text) {
        lastWasStep = false;
        if (!resolved.count(path)) {
            auto rp = a->RunFn([&] {
                char buf[PATH_MAX];
                if (!realpath(path.c_str(), buf)) return 1;
                printf("%s", buf);
                return 0;
            });
            resolved[path] = rp.status == 0 ? rp.out : path;
        }
        const std::string tool = resolved[path];
        int nth = ++perTool[tool];
        // The launch runs the patch's program from a sealed copy, by its
        // descriptor (no path): no tool to cut there, nor in the two
        // updaters themselves.
        if (tool.empty() || !Cuttable(tool) || tool == Updater() || tool == kInstalled) return;
        plan.points.push_back({CutKind::kBefore, tool, nth, text});
        plan.points.push_back({CutKind::kAfter, tool, nth, text});
        if (Basename(tool) == "cp" || Basename(tool) == "xz") plan.points.push_back({CutKind::kHalf, tool, nth, text});
    };
    for (std::string line; std::getline(in, line);) {
        TraceLine t = ParseTrace(line);
        if (t.pid == 0) continue;
        if (mainPid == 0) mainPid = t.pid;
        const std::string name = t.rest.substr(0, t.rest.find('('));
        if (name == "execve" || name == "execveat") {
            if (t.rest.find("<unfinished ...>") != std::string::npos)
                pendingExec[t.pid] = t.rest;
            else if (t.rest.size() > 4 && t.rest.compare(t.rest.size() - 4, 4, " = 0") == 0)
                started(FirstQuoted(t.rest), t.rest.substr(0, 160));
            continue;
        }
        if (t.rest.rfind("<... execve", 0) == 0) {
            auto it = pendingExec.find(t.pid);
            if (it != pendingExec.end() && t.rest.size() > 4 && t.rest.compare(t.rest.size() - 4, 4, " = 0") == 0)
                started(FirstQuoted(it->second), it->second.substr(0, 160));
            if (it != pendingExec.end()) pendingExec.erase(it);
            continue;
        }
        if (t.pid != mainPid || !IsSwitchCall(name)) continue;
        int nth = ++perCall[name];
        if (!Relevant(t.rest)) continue;
        bool step = name.rfind("rename", 0) == 0 || name.rfind("unlink", 0) == 0;
        bool inSequence = step && lastWasStep;
        lastWasStep = step;
        if (!inSequence) plan.points.push_back({CutKind::kSwitch, name, nth, t.rest.substr(0, 200)});
    }
    return plan;
}

CutOutcome RunCut(const SweepPlan& plan, const CutPoint& point, AfterCut after) {
    CutOutcome out;
    out.name = point.Name() + (after == AfterCut::kReboot ? " / reboot" : " / no reboot") + "  [" + point.what + "]";
    auto& failures = out.failures;
    try {
        auto app = NewAppliance();
        Appliance& a = *app;
        PrepareRoad(a, plan);
        const bool powerCut = after == AfterCut::kReboot;
        if (powerCut) {
            a.AddBlockDevice(kCopyBoot, DeviceBytes(a, kBootDev));
            a.AddBlockDevice(kCopyFactory, DeviceBytes(a, kFactoryDev));
        }
        std::vector<std::string> baseline = MountPoints(a);

        appliance::RunResult first;
        bool fired = CutRun(a, plan.road, point, &first);
        // The power cut: what the devices hold right now.
        if (powerCut) {
            int rc = a.RunFn([] { return CopyDirect(kBootDev, kCopyBoot) | CopyDirect(kFactoryDev, kCopyFactory); }).status;
            if (rc != 0) failures.push_back("cannot copy the partitions (" + std::to_string(rc) + ")");
        }
        if (point.kind != CutKind::kSwitch) RemoveStandIn(a, point.target);
        if (!fired) {
            failures.push_back("the cut point was not reached (first run ended with " + std::to_string(first.status) +
                               ": " + first.err.substr(0, 300) + ")" + LogTail(a, 8));
            return out;
        }

        if (powerCut && failures.empty()) {
            for (const auto& [dev, grub, label] :
                 {std::tuple{kCopyBoot, false, "boot partition"}, std::tuple{kCopyFactory, true, "factory partition"}}) {
                auto fsck = a.Run({"/usr/sbin/e2fsck", "-fn", dev});
                if (fsck.status != 0) {
                    failures.push_back(std::string("power cut: the ") + label + " fails e2fsck -fn (" +
                                       std::to_string(fsck.status) + "): " + fsck.out.substr(0, 600));
                    continue;
                }
                std::string what = ClassifyDevice(a, dev, grub, plan, MS_RDONLY);
                if (what != "old" && what != "new")
                    failures.push_back(std::string("power cut: the ") + label + (grub ? " (GRUB) " : " ") + what);
            }
        }
        if (after == AfterCut::kReboot) {
            Reboot(a, baseline);
            for (bool grub : {false, true}) {
                std::string what = ClassifyDevice(a, grub ? kFactoryDev : kBootDev, grub, plan, 0);
                if (what != "old" && what != "new")
                    failures.push_back(std::string("after the reboot ") + (grub ? "GRUB " : "the boot partition ") + what);
            }
        }
        a.ClearSyslog();
        auto second = a.Run(UnpausedUpdater(plan.road), TracedInTmp());
        if (second.status != 0)
            failures.push_back("the second run ended with " + std::to_string(second.status) + LogTail(a, 12));
        CheckCompleted(a, plan, failures);
    } catch (const std::exception& e) {
        failures.push_back(std::string("harness: ") + e.what());
    }
    return out;
}

CutOutcome RunFailingRetry(const SweepPlan& plan) {
    CutOutcome out;
    auto it = std::find_if(plan.points.begin(), plan.points.end(), [](const CutPoint& p) {
        return p.kind == CutKind::kAfter && Basename(p.target) == "cp" && p.what.find("\"zImage\"") != std::string::npos &&
               p.what.find("/tmp/bootmnt") != std::string::npos;
    });
    if (it == plan.points.end()) return {"failing retry", {"no copy of zImage onto the boot partition in the run"}};
    out.name = "failing retry after " + it->Name() + "  [" + it->what + "]";
    try {
        auto app = NewAppliance();
        Appliance& a = *app;
        PrepareRoad(a, plan);
        std::vector<std::string> baseline = MountPoints(a);
        appliance::RunResult first;
        bool fired = CutRun(a, plan.road, *it, &first);
        RemoveStandIn(a, it->target);
        if (!fired) return {out.name, {"the cut point was not reached"}};
        Reboot(a, baseline);
        // The retry's install cannot copy the new ramdisk onto the boot
        // partition (any name there); every other copy works.
        InstallStandIn(a, it->target,
                       "for arg; do last=$arg; [ \"$arg\" = rd.gz ] && src=1; done\n"
                       "case $last in /tmp/bootmnt*) [ -n \"$src\" ] && exit 1;; esac\n"
                       "exec \"$real\" \"$@\"\n");
        a.ClearSyslog();
        auto retry = a.Run(UnpausedUpdater(plan.road), TracedInTmp());
        RemoveStandIn(a, it->target);
        if (retry.status == 0) out.failures.push_back("the retry's install did not fail");
        std::string boot = ClassifyDevice(a, kBootDev, false, plan, 0);
        if (boot != "old" && boot != "new")
            out.failures.push_back("after the failed retry the boot partition " + boot + LogTail(a, 12));
    } catch (const std::exception& e) {
        out.failures.push_back(std::string("harness: ") + e.what());
    }
    return out;
}

std::vector<CutOutcome> RunSweep(const SweepPlan& plan, const std::vector<CutPoint>& points, int threads) {
    std::vector<CutOutcome> outcomes(points.size() * 2);
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < SideBySide(threads); t++) {
        pool.emplace_back([&] {
            for (size_t job; (job = next++) < outcomes.size();)
                outcomes[job] = RunCut(plan, points[job / 2], job % 2 == 0 ? AfterCut::kReboot : AfterCut::kNoReboot);
        });
    }
    for (auto& th : pool) th.join();
    return outcomes;
}

}  // namespace testsupport
