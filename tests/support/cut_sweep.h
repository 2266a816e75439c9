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

// The road of the update a sweep cuts.
enum class Road {
    // The patch made by hand (support/full_patch.h), started by its own
    // path on an appliance without a trust store; the volume has room, so
    // the root archive is decompressed.
    kUnsigned,
    // The road a user's appliance takes: the installed program, with a
    // trust store, launches ("updater --launch PATCHDIR") a patch made and
    // signed by the maker's tool, with companions (support/created_patch.h),
    // on a volume short of room for the decompressed archive. The staging
    // moves the archive and the companions out of the patch: a rerun must
    // find them where the cut run staged them.
    kSigned,
};

// The signed road's patch and trust store, made once by the maker's tool
// and copied into every appliance of a sweep: the tool's checksum files
// hold random sample offsets, so a patch made anew in each would differ
// from the plan's.
struct SignedRoadFiles {
    struct File {
        std::string path;   // inside the patch directory
        std::string content;
        unsigned mode = 0644;
    };
    std::vector<File> patch;
    std::string trust;
};

struct SweepPlan {
    Road road = Road::kUnsigned;
    std::shared_ptr<const SignedRoadFiles> signedFiles;   // the signed road's
    std::vector<CutPoint> points;
    MediaSet oldBoot, newBoot;   // top of the boot partition before and after an uncut run
    MediaSet oldGrub, newGrub;   // "boot/grub/" of the factory partition
    uint64_t tarBytes = 0;      // size of the archive the staging must leave (unsigned road)
    // What the signed road's staging must leave on the volume: path ->
    // size and CRC (the patch's own files under their staged names).
    std::map<std::string, std::string> staged;
};

// Builds the installed system and the patch of plan's road in the plan's
// appliance, and records what the other appliances and the checks need
// (tarBytes, signedFiles, staged). Throws on failure.
void PlanRoad(appliance::Appliance& a, SweepPlan& plan);
// The same installed system and patch in another appliance. Throws.
void PrepareRoad(appliance::Appliance& a, const SweepPlan& plan);

// Runs one uncut update and lists its cut points. Throws when the run fails.
SweepPlan PlanSweep(Road road = Road::kUnsigned);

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
// The updater of the patch, the command that starts a full update on the
// road, and run options in "/tmp" (traced: without the leak checker, which
// cannot work in a traced process).
std::string Updater();
std::vector<std::string> UpdateCommand(Road road);
// The updater's pauses (the wait for the boot device before it is mounted
// again, five seconds of real time) return at once under strace: the
// appliance's loop devices need no wait, and the sweeps are many runs.
// UnderStrace gives the argument vector of the updater run under strace
// with the given options, its pauses skipped (the options must trace
// kPauseCall); UnpausedUpdater one that strace only keeps from pausing.
// Run them with TracedInTmp.
constexpr char kPauseCall[] = "clock_nanosleep";
std::vector<std::string> UnderStrace(std::vector<std::string> options, Road road = Road::kUnsigned);
std::vector<std::string> UnpausedUpdater(Road road = Road::kUnsigned);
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
// The staged result of a completed update on the plan's road: the archive
// with a checksum line that vouches for it, decompressed on the unsigned
// road (or moved, when movedToo: a run whose room check failed), moved with
// the companions on the signed road. Failures are added, each starting
// with when.
void CheckStagedResult(appliance::Appliance& a, const SweepPlan& plan, const std::string& when,
                       std::vector<std::string>& failures, bool movedToo = false);
// On the signed road, the rollback floor raised to the patch's counter.
void CheckFloor(appliance::Appliance& a, const SweepPlan& plan, const std::string& when,
                std::vector<std::string>& failures);
// The recovery copy on the system partition passes the patch program's -a.
void CheckRecoveryCopy(appliance::Appliance& a, const std::string& when, std::vector<std::string>& failures);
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
// Whether a traced call (a point's text) belongs to the staging of the
// archive on the volume: its room check, its decompression or move, its
// checksum line. The first such call of a run is where the roads part.
bool StagingCall(const std::string& text);

}  // namespace testsupport
