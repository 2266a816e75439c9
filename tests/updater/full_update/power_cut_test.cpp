// A full update killed at every tool call and every file switch of its run
// (before the call, after it, with a copy half written), with and without a
// reboot after the cut: the boot partition and GRUB each hold a complete old
// or new set, also as the devices hold them at the instant of the cut, and
// the next run completes with the new boot media and a matching staged
// archive.
//
// The runs skip the updater's pauses (support/cut_sweep.h) and wait on
// their devices and tools, so the points run in appliances side by side
// (kThreads per shard), and the sweep is split into kShards test cases.
// In the normal build the shards run one after another (each keeps both
// cores busy) and each makes the plan anew, so they are few. The
// AddressSanitizer build runs a sample, every eighth point of the plan in
// two shards that run beside each other: there every run takes several
// times as long, and the repair paths a cut leads to have unit tests of
// their own that it runs in full.
//
// A "sync" of one appliance flushes every file system of the machine, those
// of the appliances beside it too: side by side, a power-cut copy can only
// hold more than it would alone, so a copy that fails is a real fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cut_sweep.h"

namespace {

using testsupport::CutKind;
using testsupport::CutPoint;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kShards = 2;
constexpr size_t kStride = 8;
#else
constexpr int kShards = 4;
constexpr size_t kStride = 1;
#endif
constexpr int kThreads = 6;

class PowerCutSweep : public ::testing::TestWithParam<int> {};

TEST_P(PowerCutSweep, EveryCutLeavesBootableMediaAndTheNextRunCompletes) {
    const int shard = GetParam();
    testsupport::SweepPlan plan = testsupport::PlanSweep();
    int toolPoints = 0, switchPoints = 0;
    for (const CutPoint& p : plan.points) (p.kind == CutKind::kSwitch ? switchPoints : toolPoints)++;
    // The run copies the images with "cp", decompresses with "xz" and
    // flushes at the end: a plan without them has lost its points.
    ASSERT_GT(toolPoints, 50);
    ASSERT_GE(switchPoints, 1);

    std::vector<CutPoint> mine = testsupport::ShardOf(plan.points, kStride, kShards, shard);
    for (const auto& outcome : testsupport::RunSweep(plan, mine, kThreads))
        EXPECT_TRUE(outcome.failures.empty()) << outcome.name << testsupport::FailureText(outcome);
}

// A retry after a cut in the install whose own install then fails: its
// restore must not put back what the cut left, nor have replaced the
// verified backup with it.
TEST(PowerCutRetry, FailingInstallAfterACutLeavesTheBootPartitionVerified) {
    auto outcome = testsupport::RunFailingRetry(testsupport::PlanSweep());
    EXPECT_TRUE(outcome.failures.empty()) << outcome.name << testsupport::FailureText(outcome);
}

INSTANTIATE_TEST_SUITE_P(Shard, PowerCutSweep, ::testing::Range(0, kShards));

}  // namespace
