// The hardware version as the kernel reports it.
#include "corelib/hw_version.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/appliance.h"

namespace {

TEST(HwVersion, FirstLineWithoutLineEndCutAtVariantMark) {
    appliance::Appliance a;
    struct Case {
        const char* content;
        const char* expect;   // null: the read fails
    };
    const Case cases[] = {
        {"QN480+\n", "QN480+"},
        {"QN480+-j12\n", "QN480+"},
        {"VT22950pk+\nsecond line\n", "VT22950pk+"},
        {"a-b-jx-j\n", "a-b"},
        {"0123456789012345678901234567890123456789\n", "0123456789012345678901234567890"},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        a.SetKernelFile("ardo_hw_version", c.content);
        auto r = a.RunFn([] {
            char sz[32];
            if (ALIBCGetHwVersion(sz, sizeof(sz)) != 0) return 1;
            printf("%s", sz);
            return 0;
        });
        EXPECT_EQ(r.status, c.expect ? 0 : 1);
        if (c.expect) {
            EXPECT_EQ(r.out, c.expect);
        }
    }
    a.Remove("/proc/sys/kernel/ardo_hw_version");
    EXPECT_EQ(a.RunFn([] {
                  char sz[32];
                  return ALIBCGetHwVersion(sz, sizeof(sz)) == -1 && ALIBCGetHwVersion(nullptr, 32) == -1 ? 0 : 1;
              }).status,
              0);
}

}  // namespace
