// A full update killed at every tool call and every file switch of its run
// (before the call, after it, with a copy half written), with and without a
// reboot after the cut: the boot partition and GRUB each hold a complete old
// or new set, also as the devices hold them at the instant of the cut, and
// the next run (the same command) completes with the new boot media, the
// staged result and a recovery copy that passes -a.
//
// Two roads (support/cut_sweep.h, Road). The signed road is the one a
// user's appliance takes: the installed program with a trust store
// launches a patch made and signed by the maker's tool, with companions, on
// a volume short of room, so the staging moves the archive and the
// companions out of the patch and the rerun must find them where the cut
// run left them (and the rollback floor must be raised in the end). It runs
// every point. The unsigned road (no trust store, the patch started by its
// path, the archive decompressed) runs only the points where the two can
// differ: from the staging on. Before it, the boot media, the factory
// partition and the recovery copy run the same code on both roads and
// leave the patch as it was, so a cut there meets the same state and the
// same rerun; the trust store only adds reads at the start (the
// authentication, the volume check) and the floor at the end, points of
// the signed road. From the staging on the roads part: decompression and
// its checksum line against the move.
//
// The runs skip the updater's pauses (support/cut_sweep.h) and wait on
// their devices and tools, so the points run in appliances side by side
// (kThreads per shard), and a sweep is split into shards. In the normal
// build the shards run one after another (each keeps both cores busy) and
// each makes the plan anew, so they are few. The AddressSanitizer build
// runs a sample, every sixteenth point of the signed road and every eighth
// of the unsigned one, in shards that run beside each other: there every
// run takes several times as long (the signed road's, which hash the patch
// twice, about twice as long again), and the repair paths a cut leads to
// have unit tests of their own that it runs in full.
//
// Measured on a 2-core machine (shared with other work): 47 to 64 s a
// shard of the signed road in the normal build (159 points), 17 s the
// unsigned road (18 of its 146 points); about 105 s a shard of the signed
// road in the sanitizer build.
//
// A "sync" of one appliance flushes every file system of the machine, those
// of the appliances beside it too: side by side, a power-cut copy can only
// hold more than it would alone, so a copy that fails is a real fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "support/cut_sweep.h"

namespace {

using testsupport::CutKind;
using testsupport::CutPoint;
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

void SweepShard(Road road, int shards, int shard) {
    testsupport::SweepPlan plan = testsupport::PlanSweep(road);
    int toolPoints = 0, switchPoints = 0;
    for (const CutPoint& p : plan.points) (p.kind == CutKind::kSwitch ? switchPoints : toolPoints)++;
    // The run copies the images with "cp", decompresses with "xz" (the
    // signed road moves with "mv" instead) and flushes at the end: a plan
    // without them has lost its points.
    ASSERT_GT(toolPoints, 50);
    ASSERT_GE(switchPoints, 1);
    auto runs = [&plan](const std::string& tool, const std::string& arg) {
        return std::any_of(plan.points.begin(), plan.points.end(), [&](const CutPoint& p) {
            return p.target == tool && p.what.find(arg) != std::string::npos;
        });
    };
    std::vector<CutPoint> points = plan.points;
    if (road == Road::kSigned) {
        for (const char* moved : {"/hda1.tgz\"", "/packages\"", "/indexdb.txz\"", "/ardohdpack_img.txz\"",
                                  "/sas_fw_upgrade_tool\""})
            EXPECT_TRUE(runs("/usr/bin/mv", moved)) << "no move of " << moved;
        EXPECT_FALSE(runs("/usr/bin/xz", "-cd")) << "the signed road decompressed";
    } else {
        EXPECT_TRUE(runs("/usr/bin/xz", "-cd"));
        auto staging = std::find_if(points.begin(), points.end(),
                                    [](const CutPoint& p) { return testsupport::StagingCall(p.what); });
        ASSERT_NE(staging, points.end());
        points.erase(points.begin(), staging);
    }
    std::cout << "power-cut sweep: " << points.size() << " of " << plan.points.size() << " points\n";

    const size_t stride = road == Road::kSigned ? kSignedStride : kUnsignedStride;
    std::vector<CutPoint> mine = testsupport::ShardOf(points, stride, shards, shard);
    for (const auto& outcome : testsupport::RunSweep(plan, mine, kThreads))
        EXPECT_TRUE(outcome.failures.empty()) << outcome.name << testsupport::FailureText(outcome);
}

// The road a user's appliance takes: the same launch after any cut
// completes.
class SignedPowerCutSweep : public ::testing::TestWithParam<int> {};

TEST_P(SignedPowerCutSweep, EveryCutOfALaunchedSignedUpdateLeavesBootableMediaAndTheSameLaunchCompletes) {
    SweepShard(Road::kSigned, kSignedShards, GetParam());
}

// Without a trust store, from the staging on.
class PowerCutSweep : public ::testing::TestWithParam<int> {};

TEST_P(PowerCutSweep, EveryCutFromTheStagingOnLeavesBootableMediaAndTheNextRunCompletes) {
    SweepShard(Road::kUnsigned, kUnsignedShards, GetParam());
}

// A retry after a cut in the install whose own install then fails: its
// restore must not put back what the cut left, nor have replaced the
// verified backup with it.
TEST(PowerCutRetry, FailingInstallAfterACutLeavesTheBootPartitionVerified) {
    auto outcome = testsupport::RunFailingRetry(testsupport::PlanSweep());
    EXPECT_TRUE(outcome.failures.empty()) << outcome.name << testsupport::FailureText(outcome);
}

INSTANTIATE_TEST_SUITE_P(Shard, SignedPowerCutSweep, ::testing::Range(0, kSignedShards));
INSTANTIATE_TEST_SUITE_P(Shard, PowerCutSweep, ::testing::Range(0, kUnsignedShards));

}  // namespace
