#include "support/fault_sweep.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "lib/cksum/cksum_check_dir.h"
#include "support/boot_partition.h"

namespace testsupport {
namespace {

using appliance::Appliance;

constexpr char kFaultDir[] = "/run/fault";
constexpr char kTrace[] = "/run/fault/trace";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kUpdateLog[] = "/var/log/ardoupdate.log";
constexpr char kBackupDir[] = "/volume1/ardob@ckup";
constexpr char kCompletedText[] = "Congratulations!! The update has been completed!!";

// The updater's own file-system calls. The messages to the system log
// ("sendto") are traced to follow the run, never failed.
constexpr const char* kFaultCalls[] = {
    "openat",     "read",      "pread64",  "write",    "pwrite64", "fsync",    "fdatasync", "sync",
    "syncfs",     "rename",    "renameat", "renameat2", "unlink",  "unlinkat", "mkdir",     "mkdirat",
    "rmdir",      "link",      "linkat",   "mount",    "umount2",  "ftruncate", "fchmod",   "fchown",
    "getdents64", "statfs",    "fstatfs",  "newfstatat", "statx",  "sync_file_range",
};
constexpr const char* kFullCalls[] = {"write", "pwrite64", "fsync", "fdatasync", "sync", "syncfs", "ftruncate",
                                      "sync_file_range"};

bool Switches(const std::string& call) {
    for (const char* c : {"rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat",
                          "link", "linkat", "fsync", "fdatasync", "sync", "syncfs", "mount", "umount2"})
        if (call == c) return true;
    return false;
}

std::string TraceSet() {
    std::string set = std::string("sendto,") + kPauseCall;
    for (const char* c : kFaultCalls) set += std::string(",") + c;
    return set;
}

std::string ErrorFor(const std::string& call) {
    return std::find(std::begin(kFullCalls), std::end(kFullCalls), call) != std::end(kFullCalls) ? "ENOSPC" : "EIO";
}

// The file a traced call works on: the path of its first descriptor
// ("<...>" after a number) or its first quoted text.
std::string Subject(const std::string& text) {
    // A path relative to the working directory, or absolute.
    const std::string cwd = "AT_FDCWD<";
    if (size_t at = text.find(cwd); at != std::string::npos && at < text.find('"')) {
        const std::string path = FirstQuoted(text);
        if (!path.empty() && path[0] == '/') return path;
        size_t end = text.find('>', at);
        return text.substr(at + cwd.size(), end - at - cwd.size()) + "/" + path;
    }
    size_t open = text.find('<');
    size_t quote = text.find('"');
    if (open != std::string::npos && (quote == std::string::npos || open < quote)) {
        size_t close = text.find('>', open);
        return text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    return FirstQuoted(text);
}

// Whether the dynamic loader reads it (a sanitizer build is linked
// dynamically): the loader's calls come before the updater's own.
bool LoadersFile(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return path.rfind("/etc/ld.so.", 0) == 0 || (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) ||
           name.find(".so.") != std::string::npos;
}

// Whether a call may be a point: it worked in the dry run and it works on
// a file system the update changes.
bool Candidate(const std::string& text) {
    size_t eq = text.rfind(" = ");
    if (eq == std::string::npos || text.compare(eq + 3, 2, "-1") == 0) return false;
    if (!Relevant(text)) return false;
    const std::string subject = Subject(text);
    for (const char* skip : {"/dev/", "pipe:", "socket:", "anon_inode:", "pidfd"})
        if (subject.rfind(skip, 0) == 0) return false;
    return !LoadersFile(subject);
}

struct Traced {
    std::string call;
    int nth = 0;
    std::string text;
    bool injected = false;
};

// The calls of a trace file (the updater alone: no pid column), numbered
// per name; the skipped pauses are left out.
std::vector<Traced> ReadTrace(const std::string& trace) {
    std::vector<Traced> calls;
    std::map<std::string, int> perCall;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        size_t paren = line.find('(');
        if (paren == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) continue;
        Traced t;
        t.call = line.substr(0, paren);
        if (t.call == kPauseCall) continue;
        t.nth = ++perCall[t.call];
        t.text = line;
        t.injected = line.find("(INJECTED)") != std::string::npos;
        calls.push_back(t);
    }
    return calls;
}

// The run failed at fail, traced in full (every kind of kFaultCalls) or
// only as far as the failed kinds: the fewer kinds strace decodes and
// matches to a path, the faster the run.
std::vector<std::string> StraceArgs(const std::string& trace, const std::vector<FaultCall>& fail, bool full, Road road) {
    std::string kinds = TraceSet();
    if (!full) {
        std::set<std::string> failed;
        for (const FaultCall& f : fail) failed.insert(f.call);
        kinds = kPauseCall;
        for (const std::string& call : failed) kinds += "," + call;
    }
    std::vector<std::string> argv = {"-qq", "-y", "-s", "96", "-o", trace, "-e", "trace=" + kinds};
    // Two failures of one kind are one range whose step reaches the second.
    std::map<std::string, std::vector<const FaultCall*>> byCall;
    for (const FaultCall& f : fail) byCall[f.call].push_back(&f);
    for (const auto& [call, list] : byCall) {
        std::string when = std::to_string(list[0]->nth);
        if (list.size() == 2) {
            int a = std::min(list[0]->nth, list[1]->nth), b = std::max(list[0]->nth, list[1]->nth);
            when = std::to_string(a) + ".." + std::to_string(b) + "+" + std::to_string(b - a);
        }
        argv.push_back("-e");
        argv.push_back("inject=" + call + ":error=" + list[0]->error + ":when=" + when);
    }
    // A run traced by one path skips no pause: strace passes only the
    // calls on that path.
    if (fail.size() == 1 && !fail[0].path.empty()) {
        argv.push_back("-P");
        argv.push_back(fail[0].path);
    }
    return UnderStrace(argv, road);
}

std::vector<FaultCall> Fails(const FaultPoint& p) {
    std::vector<FaultCall> fail = {p.first};
    if (p.second) fail.push_back(*p.second);
    return fail;
}

// Runs the update failed at the given calls; its trace, full or of the
// failed kinds only, stays in kTrace.
appliance::RunResult FaultRun(Appliance& a, Road road, const std::vector<FaultCall>& fail, bool full) {
    a.MakeDirs(kFaultDir);
    return a.Run(StraceArgs(kTrace, fail, full, road), TracedInTmp());
}

// The complete new state: new boot media and GRUB, and the staged result
// of the road (a volume whose room cannot be asked gets the moved archive).
void CheckNewState(Appliance& a, const FaultPlan& plan, const std::string& when, std::vector<std::string>& failures) {
    std::string boot = ClassifyDevice(a, kBootDev, false, plan.media, 0);
    if (boot != "new") failures.push_back(when + " the boot partition " + boot);
    std::string grub = ClassifyDevice(a, kFactoryDev, true, plan.media, 0);
    if (grub != "new") failures.push_back(when + " GRUB " + grub);
    CheckStagedResult(a, plan.media, when, failures, true);
}

// The checks of a failed or completed run, before the clean run.
void CheckAfterFault(Appliance& a, const FaultPlan& plan, const appliance::RunResult& r, bool twice,
                     std::vector<std::string>& failures) {
    const std::string progress = a.Exists(kProgress) ? a.ReadFile(kProgress) : "";
    const std::string log = a.Exists(kUpdateLog) ? a.ReadFile(kUpdateLog) : "";
    if (r.status == 0) {
        if (progress.rfind("R:0:", 0) != 0) failures.push_back("exit 0 with the progress record " + progress);
        CheckNewState(a, plan, "exit 0, but", failures);
    } else {
        char expected[32];
        snprintf(expected, sizeof expected, ":-%d:", r.status);
        if (progress.size() < 2 || progress.find(expected) != 1)
            failures.push_back("exit " + std::to_string(r.status) + " with the progress record " + progress);
        // The failure line is written by a full update that failed: not
        // when the launch ended the run before the full update began, nor
        // when a signed update completed (its status then reports what
        // came after, the rollback floor; the state must be the new one).
        const bool launchEnded =
            plan.media.road == Road::kSigned && log.find("Start of the update") == std::string::npos;
        const bool completed = log.find(kCompletedText) != std::string::npos;
        if (completed) CheckNewState(a, plan, "completed with exit " + std::to_string(r.status) + ", but", failures);
        if (!launchEnded && !(completed && plan.media.road == Road::kSigned) &&
            log.find("Failed to accomplish the update! (errno = " + std::to_string(r.status) + ")") == std::string::npos)
            failures.push_back("exit " + std::to_string(r.status) + " without the failure line in the update log");
    }
    const std::string boot = ClassifyDevice(a, kBootDev, false, plan.media, 0);
    if (boot != "old" && boot != "new") {
        bool kept = a.Exists(kBackupDir) &&
                    a.RunFn([] { return ARDOCksumVerifyDir(kBackupDir) == 0 ? 0 : 1; }).status == 0;
        bool said = false;
        for (const auto& m : a.SyslogMessages()) said = said || m.find("keep /volume1/ardob@ckup: ") != std::string::npos;
        if (!twice || !kept || !said)
            failures.push_back("the boot partition " + boot + (kept ? "; the backup is kept" : "; no verified backup") +
                               (said ? "" : ", and no log line says it is kept"));
    }
    const std::string grub = ClassifyDevice(a, kFactoryDev, true, plan.media, 0);
    if (grub != "old" && grub != "new") failures.push_back("GRUB " + grub);
}

}  // namespace

std::string FaultPoint::Name() const {
    std::string name = first.call + "#" + std::to_string(first.nth) + " " + first.error;
    if (second) name += " then " + second->call + "#" + std::to_string(second->nth) + " " + second->error;
    return name;
}

FaultPlan PlanFaultSweep(Road road) {
    FaultPlan plan;
    plan.media.road = road;
    auto a = NewAppliance();
    PlanRoad(*a, plan.media);
    std::tie(plan.media.oldBoot, plan.media.oldGrub) = ReadMedia(*a);
    auto r = FaultRun(*a, road, {}, true);
    if (r.status != 0)
        throw std::runtime_error("fault sweep: the clean run failed (" + std::to_string(r.status) + ")" + LogTail(*a, 20));
    std::tie(plan.media.newBoot, plan.media.newGrub) = ReadMedia(*a);
    std::string lastKey;
    std::map<std::string, int> perFile;
    std::set<std::string> seen;
    for (const Traced& t : ReadTrace(a->ReadFile(kTrace))) {
        if (t.call == "sendto") continue;
        const std::string subject = Subject(t.text);
        const std::string key = t.call + " " + subject;
        const int nth = ++perFile[key];
        if (!Candidate(t.text)) {
            lastKey.clear();
            continue;
        }
        // A loop over one file is one point; so are the reads, writes,
        // opens and looks of one kind at one file all through the run.
        // Each step that changes a file system (a rename, an unlink, a
        // sync, a mount) is a point of its own.
        if (key == lastKey) continue;
        lastKey = key;
        if (!Switches(t.call) && !seen.insert(key).second) continue;
        const std::string quoted = FirstQuoted(t.text);
        const bool relative = t.text.find("AT_FDCWD<") != std::string::npos && !quoted.empty() && quoted[0] != '/';
        const bool following = subject == "/volume1/ArdoUpgrade.tar" &&
                               (t.call == "pread64" || t.call == "sync_file_range" || t.call == "newfstatat" ||
                                t.call == "statx");
        if (relative || following || subject.empty() || subject[0] != '/') continue;
        // The temporary file of a rewrite has a new name in every run:
        // counted among all calls of its kind instead.
        const std::string name = subject.substr(subject.rfind('/') + 1);
        const bool temporary = name.size() > 7 && name[name.size() - 7] == '.' &&
                               name.substr(0, name.size() - 7).find('.') != std::string::npos &&
                               std::all_of(name.end() - 6, name.end(), [](char c) { return isalnum(c) != 0; });
        if (temporary)
            plan.calls.push_back({t.call, t.nth, ErrorFor(t.call), t.text.substr(0, 200), "", t.nth});
        else
            plan.calls.push_back({t.call, nth, ErrorFor(t.call), t.text.substr(0, 200), subject, t.nth});
    }
    return plan;
}

FaultCall AmongAll(const FaultCall& call) {
    FaultCall all = call;
    if (all.nthOfKind > 0) all.nth = all.nthOfKind;
    all.path.clear();
    return all;
}

std::optional<FaultCall> FindCall(const FaultPlan& plan, const std::string& call, const std::string& needle) {
    for (const FaultCall& c : plan.calls)
        if (c.call == call && c.what.find(needle) != std::string::npos) return c;
    return std::nullopt;
}

std::vector<FaultCall> RecoveryCalls(const FaultPlan& plan, const FaultCall& first) {
    auto a = NewAppliance();
    PrepareRoad(*a, plan.media);
    FaultRun(*a, plan.media.road, {AmongAll(first)}, true);
    std::vector<FaultCall> calls;
    // The pairs count their calls among all of their kind.
    bool failed = false, restoring = false;
    std::string lastKey;
    bool decompressed = false;
    for (const Traced& t : ReadTrace(a->ReadFile(kTrace))) {
        if (t.text.find("Decompress hda1.tgz") != std::string::npos) decompressed = true;
        if (t.injected) failed = true;
        if (!failed) continue;
        // The restore and the rollback begin by naming a row, or by
        // mounting the boot partition again.
        if (t.call == "sendto") {
            if (t.text.find("Restoring [") != std::string::npos) restoring = true;
            continue;
        }
        if (t.call == "mount" && t.text.find("/dev/ardoboot2") != std::string::npos) restoring = true;
        if (!restoring || t.injected || !Candidate(t.text)) {
            lastKey.clear();
            continue;
        }
        const std::string subject = Subject(t.text);
        const std::string key = t.call + " " + subject;
        if (key == lastKey) continue;
        lastKey = key;
        // The progress records of the decompression (open, write, stat,
        // as many as it takes seconds) shift these kinds after it.
        const bool drifts = decompressed && (t.call == "openat" || t.call == "write" || t.call == "read" ||
                                             t.call == "newfstatat" || t.call == "statx" || t.call == "fstatfs");
        if (drifts) continue;
        if (t.call == "mount" || t.call == "umount2" || subject.rfind("/tmp/bootmnt", 0) == 0 ||
            subject.rfind(kBackupDir, 0) == 0)
            calls.push_back({t.call, t.nth, ErrorFor(t.call), t.text.substr(0, 200), "", 0});
    }
    return calls;
}

CutOutcome RunFault(const FaultPlan& plan, const FaultPoint& point, AfterCut after) {
    CutOutcome out;
    out.name = point.Name() + (after == AfterCut::kReboot ? " / reboot" : " / no reboot") + "  [" + point.first.what +
               (point.second ? "] then [" + point.second->what : "") + "]";
    auto& failures = out.failures;
    try {
        auto app = NewAppliance();
        Appliance& a = *app;
        PrepareRoad(a, plan.media);
        std::vector<std::string> baseline = MountPoints(a);
        auto first = FaultRun(a, plan.media.road, Fails(point), false);
        KillEverything(a);
        size_t injected = 0;
        for (const Traced& t : ReadTrace(a.ReadFile(kTrace))) injected += t.injected ? 1 : 0;
        if (injected != Fails(point).size()) {
            failures.push_back("the run failed " + std::to_string(injected) + " calls, not " +
                               std::to_string(Fails(point).size()) + " (exit " + std::to_string(first.status) + ")" +
                               LogTail(a, 8));
            return out;
        }
        CheckAfterFault(a, plan, first, point.second.has_value(), failures);
        if (!failures.empty()) failures.push_back("exit " + std::to_string(first.status) + LogTail(a, 14));
        if (after == AfterCut::kReboot) Reboot(a, baseline);
        a.ClearSyslog();
        auto second = a.Run(UnpausedUpdater(plan.media.road), TracedInTmp());
        if (second.status != 0)
            failures.push_back("the clean run ended with " + std::to_string(second.status) + LogTail(a, 12));
        CheckNewState(a, plan, "after the clean run", failures);
        CheckRecoveryCopy(a, "after the clean run", failures);
        CheckFloor(a, plan.media, "after the clean run", failures);
    } catch (const std::exception& e) {
        failures.push_back(std::string("harness: ") + e.what());
    }
    return out;
}

std::vector<CutOutcome> RunFaultSweep(const FaultPlan& plan, const std::vector<FaultJob>& jobs, int threads) {
    std::vector<CutOutcome> outcomes(jobs.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < SideBySide(threads); t++) {
        pool.emplace_back([&] {
            for (size_t job; (job = next++) < jobs.size();)
                outcomes[job] = RunFault(plan, jobs[job].first, jobs[job].second);
        });
    }
    for (auto& th : pool) th.join();
    return outcomes;
}

}  // namespace testsupport
