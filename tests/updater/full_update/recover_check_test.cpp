// The recover patch check (-a) of the updater binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/sample_patch.h"
#include "support/syslog_text.h"

namespace {

using appliance::Appliance;

// A copy made as a full update keeps it passes; any changed file fails.
TEST(RecoverCheck, VerifiesTheCopyUnderTheRoot) {
    Appliance a;
    a.MakeDirs("/initrd");
    const std::string dir = "/tmpRoot/.ardo/patch";
    ASSERT_EQ(a.RunFn([&] { return testsupport::WriteSamplePatch(dir, testsupport::DefaultBootPatch()); }).status, 0);
    auto run = [&] {
        a.ClearSyslog();
        return a.Run({appliance::UpdaterBinary(), "-a", "/tmpRoot"});
    };
    auto r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testsupport::LogTexts(a.Syslog(), "updater"), std::vector<std::string>{"Start of the updater..."});

    std::string kernel = a.ReadFile(dir + "/zImage");
    kernel[kernel.size() / 2] ^= 0x01;
    a.WriteFile(dir + "/zImage", kernel);
    r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(testsupport::LogTexts(a.Syslog(), "updater"),
              (std::vector<std::string>{"Start of the updater...", "fail to verify recover patch at /tmpRoot/.ardo/patch"}));

    // From the installer too, and for a root without a copy.
    a.Remove("/initrd");
    r = a.Run({appliance::UpdaterBinary(), "-a", "/mnt"});
    EXPECT_EQ(r.status, 255);
}

}  // namespace
