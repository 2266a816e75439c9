// Fails the updater's own file-system system calls during a whole full
// update, one at a time and in pairs, and checks what the appliance holds
// afterwards. It shares the appliance, the media sets and their checks with
// the kill sweep (support/cut_sweep.h).
//
// A dry run under strace (the updater alone, not its children: the tools
// it runs are covered by their stand-ins elsewhere) lists its calls of the
// kinds in kFaultCalls on the file systems the update changes (the boot
// and factory partitions, the volume, the root partition and the system's
// files; not its own files in "/tmp", "/run", "/var", "/proc", "/dev", nor
// the dynamic loader's reads of the shared libraries in a sanitizer build).
// Calls of one kind on one file that follow each other (a read loop) are
// one point, and so are all reads, writes, opens and looks of one kind at
// one file (each rename, unlink, sync or mount stays a point of its own); a point is numbered among the calls of its kind on its file,
// and calls by a relative path (which strace cannot match to a file) and
// the decompression's follow-up of the archive (as many as it takes
// seconds) are not points; the temporary file of a rewrite, named anew in
// every run, is numbered among all calls of its kind. Each point fails once, injected by strace: ENOSPC for writes
// and syncs, EIO for everything else. A failure that sends the run into
// the restore or the rollback of the boot partition is also paired with a
// second failure of every call that restore makes on the boot partition or
// the backup directory, or that mounts or unmounts (numbered among all
// calls of their kind; after the decompression only the kinds that the
// progress records do not use).
//
// After the run: exit 0 only with the complete new state; otherwise the
// failure line in the update log and the negative progress record; the
// boot partition and GRUB each hold a complete old or new set that
// verifies, or the boot partition does not verify and the backup directory
// is kept, verifies, and the log says so. Then a reboot or none, and a
// clean run that must complete with 0 and the new state. Every run but a
// single failure's (traced by one path) skips the updater's pauses
// (support/cut_sweep.h).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/cut_sweep.h"

namespace testsupport {

struct FaultCall {
    std::string call;    // system call name
    int nth = 0;         // 1-based among the updater's calls of that name (on path, when set)
    std::string error;   // "EIO" or "ENOSPC"
    std::string what;    // the call as the dry run saw it
    // A single failure counts only the calls on its file (strace -P): the
    // run's progress records, written once a second, do not shift it.
    std::string path;
    int nthOfKind = 0;   // 1-based among all of the updater's calls of that name
};

// The call numbered among all calls of its kind (no path): the first
// failure of a pair.
FaultCall AmongAll(const FaultCall& call);

struct FaultPoint {
    FaultCall first;
    std::optional<FaultCall> second;   // fails after the first, inside its recovery
    std::string Name() const;
};

struct FaultPlan {
    SweepPlan media;                // old and new sets, the staged archive's size
    std::vector<FaultCall> calls;   // every point of the dry run, in order
};

// Runs one clean update under strace and lists its points. Throws when
// the run fails.
FaultPlan PlanFaultSweep(Road road = Road::kUnsigned);

// The first call of the plan whose name is call and whose text holds
// needle; nullopt when there is none.
std::optional<FaultCall> FindCall(const FaultPlan& plan, const std::string& call, const std::string& needle);

// The points of a second failure paired with AmongAll(first): the calls its
// recovery makes on the boot partition, the backup directory, and its
// mounts, found by a traced run failed at first. Empty when the failure
// leads to no restore.
std::vector<FaultCall> RecoveryCalls(const FaultPlan& plan, const FaultCall& first);

// One point in one variant, in an appliance of its own.
CutOutcome RunFault(const FaultPlan& plan, const FaultPoint& point, AfterCut after);

// Points in their variants, SideBySide(threads) appliances at once.
using FaultJob = std::pair<FaultPoint, AfterCut>;
std::vector<CutOutcome> RunFaultSweep(const FaultPlan& plan, const std::vector<FaultJob>& jobs, int threads);

}  // namespace testsupport
