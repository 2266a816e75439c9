// Cuts a whole full update at chosen points and checks what the appliance
// holds afterwards.
//
// A dry run (the update under strace, uncut) lists the points:
//  - every call of an appliance tool: killed before the real tool runs,
//    after it, and for copying tools ("cp", "xz") with the target cut to
//    half its size. A stand-in script at the tool's path, with the real tool
//    moved beside it, counts the calls and kills every process of the
//    appliance ("kill -9 -1" from inside its PID namespace) at the chosen
//    one;
//  - every file switch of the updater process itself (rename, unlink,
//    fsync, fdatasync, sync, syncfs outside the run's own files in "/tmp",
//    "/run" and "/var"): strace kills the updater on entry to the chosen
//    call, so that the call never runs, and then every other process is
//    killed. Renames and unlinks that follow each other with nothing in
//    between are one step (a kill inside it is a window of microseconds):
//    only the first is a point, and the next sync (or tool call) after them
//    is the next one.
//
// After the cut, before anything unmounts, the boot and factory partitions
// are copied with O_DIRECT reads (what a power cut would leave); the copies
// must pass "e2fsck -fn" and hold the complete old or the complete new set
// of files, verified against their "checksum.ardo". Then either a reboot
// (leftover mounts, "/tmp", the boot semaphore and the named locks cleared,
// the install counter reset; the live partitions checked again) or none,
// and a second run that must complete with the new boot media and a staged
// archive that matches its checksum line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/appliance.h"

namespace testsupport {

enum class CutKind { kBefore, kAfter, kHalf, kSwitch };

struct CutPoint {
    CutKind kind = CutKind::kBefore;
    std::string target;   // the tool's resolved path, or the system call's name
    int nth = 0;          // 1-based: the call of that tool, or of that system call in the updater
    std::string what;     // the call as the dry run saw it (the order of the recovery
                          // copy's calls follows the volume's directory order,
                          // which differs between appliances)
    std::string Name() const;
};

// A set of boot files: the regular files beside "checksum.ardo" (name ->
// size and CRC) and the names that file lists. The checksum file itself differs
// between appliances (its sample offsets are random), so a set is complete
// when every file matches, the checksum file lists every name and the
// directory verifies against it.
struct MediaSet {
    std::map<std::string, std::string> files;
    std::set<std::string> listed;
};

struct SweepPlan {
    std::vector<CutPoint> points;
    MediaSet oldBoot, newBoot;   // top of the boot partition before and after an uncut run
    MediaSet oldGrub, newGrub;   // "boot/grub/" of the factory partition
    uint64_t tarBytes = 0;      // size of the archive the staging must leave
};

// Runs one uncut update and lists its cut points. Throws when the run fails.
SweepPlan PlanSweep();

enum class AfterCut { kReboot, kNoReboot };

struct CutOutcome {
    std::string name;                    // point and variant
    std::vector<std::string> failures;   // empty: the point passed
};

// The failures of an outcome, one "  - " line each, for a test's message.
inline std::string FailureText(const CutOutcome& outcome) {
    std::string text;
    for (const auto& f : outcome.failures) text += "\n  - " + f;
    return text;
}

// Shard shard of shards: every stride-th item, dealt out in turn.
template <typename T>
std::vector<T> ShardOf(const std::vector<T>& items, size_t stride, int shards, int shard) {
    std::vector<T> mine;
    for (size_t i = 0; i < items.size(); i += stride)
        if (static_cast<int>(i / stride % shards) == shard) mine.push_back(items[i]);
    return mine;
}

// How many appliances run side by side in one test process, of the wanted
// number: each is forked from the test process, and the sanitizer's
// allocator is not fork-safe (a child forked while another thread allocates
// hangs on the allocator's lock), so a sanitizer build runs one at a time.
inline int SideBySide(int wanted) {
#if defined(__SANITIZE_ADDRESS__)
    (void)wanted;
    return 1;
#else
    return wanted < 1 ? 1 : wanted;
#endif
}

// One cut point in one variant, in an appliance of its own. The power-cut
// copies are checked in the reboot variant.
CutOutcome RunCut(const SweepPlan& plan, const CutPoint& point, AfterCut after);

// A run cut right after the copy of the new kernel onto the boot partition,
// a reboot, and a retry whose install fails (the new ramdisk cannot be
// copied): the retry fails and leaves the boot partition verified, old or
// new, whatever the cut run left in the backup directory and on the
// partition.
CutOutcome RunFailingRetry(const SweepPlan& plan);

// Every point in both variants, SideBySide(threads) appliances at once.
std::vector<CutOutcome> RunSweep(const SweepPlan& plan, const std::vector<CutPoint>& points, int threads);

// Shared with the fault sweep (support/fault_sweep.h).
// The updater of the patch, and run options in "/tmp" (traced: without the
// leak checker, which cannot work in a traced process).
std::string Updater();
// The updater's pauses (the wait for the boot device before it is mounted
// again, five seconds of real time) return at once under strace: the
// appliance's loop devices need no wait, and the sweeps are many runs.
// UnderStrace gives the argument vector of the updater run under strace
// with the given options, its pauses skipped (the options must trace
// kPauseCall); UnpausedUpdater one that strace only keeps from pausing.
// Run them with TracedInTmp.
constexpr char kPauseCall[] = "clock_nanosleep";
std::vector<std::string> UnderStrace(std::vector<std::string> options);
std::vector<std::string> UnpausedUpdater();
appliance::RunOptions InTmp();
appliance::RunOptions TracedInTmp();
// A new appliance (made one at a time).
std::unique_ptr<appliance::Appliance> NewAppliance();
// Kills every process of the appliance but its first one.
void KillEverything(appliance::Appliance& a);
// The boot set and the GRUB set as the partitions hold them.
std::pair<MediaSet, MediaSet> ReadMedia(appliance::Appliance& a);
// "old" or "new" when the device's boot (or GRUB) directory holds that
// whole set and verifies; otherwise what it holds. flags: mount(2) flags.
std::string ClassifyDevice(appliance::Appliance& a, const std::string& dev, bool grub, const SweepPlan& plan,
                           unsigned long flags);
std::vector<std::string> MountPoints(appliance::Appliance& a);
// What a reboot clears, given the mounts before the run.
void Reboot(appliance::Appliance& a, const std::vector<std::string>& baseline);
// The last lines of the system log, for failure texts.
std::string LogTail(appliance::Appliance& a, size_t lines);
// One "PID rest" line of an strace -f log; the first quoted text of a line.
struct TraceLine {
    int pid = 0;
    std::string rest;
};
TraceLine ParseTrace(const std::string& line);
std::string FirstQuoted(const std::string& s);
// Whether a traced call touches the file systems the update changes (not
// the run's own files in "/tmp", "/run", "/var", "/proc").
bool Relevant(const std::string& text);

}  // namespace testsupport
