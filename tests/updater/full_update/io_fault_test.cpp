// A full update whose own file-system calls fail: every call of the run
// once (EIO, ENOSPC for writes and syncs), and every call of the boot
// partition's restore and rollback a second time after a first failure
// that leads there. After each: exit 0 only with the complete new state,
// otherwise the failure status and its negative progress record (or, on
// the signed road, a refusal of the launch before the update began); boot
// media that verify, or a kept backup that does; and a clean run of the
// same command, after a reboot or without one, that completes with the
// staged result, a recovery copy that passes -a and, on the signed road,
// the rollback floor raised.
//
// Two roads (support/cut_sweep.h, Road), split as in the power-cut sweep
// (power_cut_test.cpp says why): the signed road, the one a user's
// appliance takes, fails every call of its run, and the pairs after both
// first failures; the unsigned road fails the calls from its staging on,
// where the roads part (decompression against the move), and the pairs
// after its failed staging, the late path of a decompressed archive.
//
// Like the kill sweep the points run in appliances side by side (kThreads
// per shard) and a sweep is split into shards, few in the normal build,
// where they run one after another and each first plans the sweep (three
// traced runs). A single failure runs in one variant, alternating between
// reboot and none along the plan; a double failure after the failed
// install switch runs in both, one after the failed staging alternates
// too on the signed road (the move leaves no decompression whose progress
// records shift the numbering, so all its kinds are pairs: over a hundred,
// each a restore of the boot partition like the others). The
// AddressSanitizer build runs every sixteenth job of the signed road and
// every eighth of the unsigned one, one appliance at a time, its shards
// beside each other. Measured on a 2-core machine (shared with other
// work): 90 to 145 s a shard of the signed road in the normal build (263
// points, 488 runs), 40 s the unsigned road's (14 points, 46 runs); 180
// to 210 s a shard of the signed road in the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fault_sweep.h"

namespace {

using testsupport::AfterCut;
using testsupport::FaultCall;
using testsupport::FaultJob;
using testsupport::FaultPlan;
using testsupport::FaultPoint;
using testsupport::Road;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kSignedShards = 2;
constexpr size_t kSignedStride = 16;
constexpr size_t kUnsignedStride = 8;
#else
constexpr int kSignedShards = 4;
constexpr size_t kSignedStride = 1;
constexpr size_t kUnsignedStride = 1;
#endif
constexpr int kUnsignedShards = 1;
constexpr int kThreads = 6;

void ExpectPassed(const std::vector<testsupport::CutOutcome>& outcomes) {
    for (const auto& outcome : outcomes)
        EXPECT_TRUE(outcome.failures.empty()) << outcome.name << testsupport::FailureText(outcome);
}

// The install's switch of the new ramdisk, and the archive's sync in the
// staging: the first failures that lead to the restore in place and to
// the late path's rollback.
FaultCall InstallSwitch(const FaultPlan& plan) {
    auto call = testsupport::FindCall(plan, "rename", "/tmp/bootmnt/.rd.gz.new");
    if (!call) throw std::runtime_error("no switch of rd.gz in the run");
    return *call;
}

FaultCall StagingSync(const FaultPlan& plan) {
    const bool moved = plan.media.road == Road::kSigned;
    auto call =
        testsupport::FindCall(plan, "fsync", moved ? "</volume1/ArdoUpgrade.tar.gz>" : "</volume1/ArdoUpgrade.tar>");
    if (!call) throw std::runtime_error("no sync of the staged archive in the run");
    return *call;
}

// The recovery's first switch after first.
FaultCall FirstRecoverySwitch(const FaultPlan& plan, const FaultCall& first) {
    for (const FaultCall& c : testsupport::RecoveryCalls(plan, first))
        if (c.call == "rename") return c;
    throw std::runtime_error("no switch in the recovery after " + first.what);
}

// The restore after a failed install switch fails its own first switch:
// the boot partition must not be left with the new kernel, the old ramdisk
// and no checksum file.
TEST(IoFaultDouble, RestoreAfterAFailedInstallSwitchFailsToo) {
    FaultPlan plan = testsupport::PlanFaultSweep();
    FaultCall first = InstallSwitch(plan);
    FaultPoint p{testsupport::AmongAll(first), FirstRecoverySwitch(plan, first)};
    ExpectPassed(testsupport::RunFaultSweep(plan, {{p, AfterCut::kReboot}, {p, AfterCut::kNoReboot}}, 2));
}

// The late path after a failed staging fails its first switch: the backup,
// the only good set left, must stay while the boot partition does not
// verify.
TEST(IoFaultDouble, RollbackAfterAFailedStagingFailsToo) {
    FaultPlan plan = testsupport::PlanFaultSweep();
    FaultCall first = StagingSync(plan);
    FaultPoint p{testsupport::AmongAll(first), FirstRecoverySwitch(plan, first)};
    ExpectPassed(testsupport::RunFaultSweep(plan, {{p, AfterCut::kReboot}, {p, AfterCut::kNoReboot}}, 2));
}

void SweepShard(Road road, int shards, int shard) {
    FaultPlan plan = testsupport::PlanFaultSweep(road);
    // The run opens, reads, writes, syncs and renames on the boot and
    // factory partitions and the volume: a plan without them lost its points.
    ASSERT_GT(plan.calls.size(), 30u);
    const bool all = road == Road::kSigned;
    auto from = all ? plan.calls.begin()
                    : std::find_if(plan.calls.begin(), plan.calls.end(),
                                   [](const FaultCall& c) { return testsupport::StagingCall(c.what); });
    ASSERT_NE(from, plan.calls.end());

    std::vector<FaultJob> jobs;
    // Along the whole plan, so that each call keeps its variant.
    for (auto it = from; it != plan.calls.end(); ++it) {
        AfterCut after = (it - plan.calls.begin()) % 2 == 0 ? AfterCut::kReboot : AfterCut::kNoReboot;
        jobs.push_back({FaultPoint{*it, std::nullopt}, after});
    }
    std::vector<FaultCall> firsts = {StagingSync(plan)};
    if (all) firsts.insert(firsts.begin(), InstallSwitch(plan));
    for (const FaultCall& first : firsts) {
        std::vector<FaultCall> recovery = testsupport::RecoveryCalls(plan, first);
        ASSERT_FALSE(recovery.empty()) << first.what;
        const bool alternate = all && first.call == "fsync";
        for (size_t i = 0; i < recovery.size(); i++)
            for (AfterCut after : {AfterCut::kReboot, AfterCut::kNoReboot})
                if (!alternate || (i % 2 == 0) == (after == AfterCut::kReboot))
                    jobs.push_back({FaultPoint{testsupport::AmongAll(first), recovery[i]}, after});
    }
    std::cout << "fault sweep: " << (plan.calls.end() - from) << " of " << plan.calls.size() << " points, "
              << jobs.size() << " runs in all\n";
    const size_t stride = all ? kSignedStride : kUnsignedStride;
    ExpectPassed(testsupport::RunFaultSweep(plan, testsupport::ShardOf(jobs, stride, shards, shard), kThreads));
}

// The road a user's appliance takes: the same launch after any failed call
// completes, or the launch refuses with nothing lost.
class SignedIoFaultSweep : public ::testing::TestWithParam<int> {};

TEST_P(SignedIoFaultSweep, EveryFailedCallOfALaunchedSignedUpdateLosesNothingAndTheSameLaunchCompletes) {
    SweepShard(Road::kSigned, kSignedShards, GetParam());
}

// Without a trust store, from the staging on.
class IoFaultSweep : public ::testing::TestWithParam<int> {};

TEST_P(IoFaultSweep, EveryFailedCallFromTheStagingOnLeavesVerifiedMediaAndTheNextRunCompletes) {
    SweepShard(Road::kUnsigned, kUnsignedShards, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shard, SignedIoFaultSweep, ::testing::Range(0, kSignedShards));
INSTANTIATE_TEST_SUITE_P(Shard, IoFaultSweep, ::testing::Range(0, kUnsignedShards));

}  // namespace
