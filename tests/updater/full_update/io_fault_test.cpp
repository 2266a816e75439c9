// A full update whose own file-system calls fail: every call of the run
// once (EIO, ENOSPC for writes and syncs), and every call of the boot
// partition's restore and rollback a second time after a first failure
// that leads there. After each: exit 0 only with the complete new state,
// otherwise the failure status and its negative progress record; boot
// media that verify, or a kept backup that does; and a clean run, after a
// reboot or without one, that completes.
//
// Like the kill sweep the points run in appliances side by side (kThreads
// per shard) and the sweep is split into kShards test cases, few in the
// normal build, where they run one after another and each first plans the
// sweep (three traced runs). A single failure runs in one variant,
// alternating between reboot and none along the plan; a double failure
// runs in both. The AddressSanitizer build runs every eighth job in four
// shards, one appliance at a time. Measured on a 2-core machine: about
// 150 s a shard in the normal build (198 points, 342 runs), about 80 s in
// the sanitizer build.
#include <gtest/gtest.h>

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

#if defined(__SANITIZE_ADDRESS__)
constexpr int kShards = 4;
constexpr size_t kStride = 8;
#else
constexpr int kShards = 4;
constexpr size_t kStride = 1;
#endif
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
    auto call = testsupport::FindCall(plan, "fsync", "</volume1/ArdoUpgrade.tar>");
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

class IoFaultSweep : public ::testing::TestWithParam<int> {};

TEST_P(IoFaultSweep, EveryFailedCallLeavesVerifiedMediaAndTheNextRunCompletes) {
    const int shard = GetParam();
    FaultPlan plan = testsupport::PlanFaultSweep();
    // The run opens, reads, writes, syncs and renames on the boot and
    // factory partitions and the volume: a plan without them lost its points.
    ASSERT_GT(plan.calls.size(), 30u);

    std::vector<FaultJob> jobs;
    for (size_t i = 0; i < plan.calls.size(); i++)
        jobs.push_back({FaultPoint{plan.calls[i], std::nullopt}, i % 2 == 0 ? AfterCut::kReboot : AfterCut::kNoReboot});
    for (const FaultCall& first : {InstallSwitch(plan), StagingSync(plan)}) {
        std::vector<FaultCall> recovery = testsupport::RecoveryCalls(plan, first);
        ASSERT_FALSE(recovery.empty()) << first.what;
        for (const FaultCall& second : recovery)
            for (AfterCut after : {AfterCut::kReboot, AfterCut::kNoReboot})
                jobs.push_back({FaultPoint{testsupport::AmongAll(first), second}, after});
    }
    std::cout << "fault sweep: " << plan.calls.size() << " points, " << jobs.size() << " runs in all\n";
    ExpectPassed(testsupport::RunFaultSweep(plan, testsupport::ShardOf(jobs, kStride, kShards, shard), kThreads));
}

INSTANTIATE_TEST_SUITE_P(Shard, IoFaultSweep, ::testing::Range(0, kShards));

}  // namespace
