// Values of the cluster configuration and their cache copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ha/conf.h"
#include "support/appliance.h"
#include "support/planted.h"

namespace {

using appliance::Appliance;

constexpr char kConf[] = "/usr/ardo/etc/packages/DuoCluster/ha.conf";
constexpr char kCache[] = "/tmp/.ha.conf";

// HAConfGet's result and value, printed as "<result>:<value>".
std::string Get(Appliance& a, int item, int cb = 64) {
    return a.RunFn([&] {
                char buf[64];
                memset(buf, 'x', sizeof(buf));
                int ret = HAConfGet(item, 0, buf, cb);
                printf("%d:%s", ret, ret == 0 ? buf : "");
                return 0;
            })
        .out;
}

TEST(HAConf, ReadsMainFileAndFillsTheCache) {
    Appliance a;
    a.WriteFile(kConf, "# cluster\nhost0 = nodeA\nhost1=\"nodeB\"\nhost0=later\n");
    EXPECT_EQ(Get(a, HA_CONF_HOST0), "0:nodeA");   // the first entry wins
    EXPECT_EQ(a.ReadFile(kCache), "host0=nodeA\n");
    EXPECT_EQ(Get(a, HA_CONF_HOST1), "0:nodeB");
    EXPECT_EQ(a.ReadFile(kCache), "host0=nodeA\nhost1=nodeB\n");

    // The cache is read first.
    a.WriteFile(kCache, "host0=cached\n");
    EXPECT_EQ(Get(a, HA_CONF_HOST0), "0:cached");
    // A key missing from the cache comes from the main file.
    EXPECT_EQ(Get(a, HA_CONF_HOST1), "0:nodeB");

    // Cut to the buffer.
    EXPECT_EQ(Get(a, HA_CONF_HOST0, 4), "0:cac");
}

// The cache lies in "/tmp": another user's cache, one others may write, or a
// FIFO under its name is not believed; the main file answers and the value is
// cached in a file of root's that others cannot change.
TEST(HAConf, CacheOthersCouldWriteIsNotBelieved) {
    Appliance a;
    a.WriteFile(kConf, "host0=nodeA\n");
    for (const auto& c : testsupport::UntrustedPlantings(a, kCache, "host0=forged\n")) {
        SCOPED_TRACE(c.name);
        c.plant();
        EXPECT_EQ(Get(a, HA_CONF_HOST0), "0:nodeA");
        EXPECT_EQ(a.Run({"/usr/bin/stat", "-c", "%u %a %F", kCache}).out, "0 644 regular file\n");
        EXPECT_EQ(a.ReadFile(kCache), "host0=nodeA\n");
    }
    EXPECT_EQ(a.ReadFile("/tmp/root-file"), "host0=forged\n");   // the link's target is left alone
}

TEST(HAConf, MissingValuesAndUnknownItemsFail) {
    Appliance a;
    EXPECT_EQ(Get(a, HA_CONF_HOST0), "-1:");
    EXPECT_FALSE(a.Exists(kCache));
    a.WriteFile(kConf, "host0=nodeA\n");
    EXPECT_EQ(Get(a, HA_CONF_HOST1), "-1:");
    EXPECT_EQ(Get(a, 0), "-1:");
    EXPECT_EQ(Get(a, HA_CONF_HOST0, 0), "-1:");
    // An empty value is a value.
    a.WriteFile(kConf, "host1=\n");
    EXPECT_EQ(Get(a, HA_CONF_HOST1), "0:");
}

}  // namespace
