// This node's cluster host name and the cluster library's log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ha/util.h"
#include "support/appliance.h"
#include "support/cluster.h"
#include "support/planted.h"

namespace {

using appliance::Appliance;
using testsupport::HALogTexts;

// HAGetLocalHostName's result and name as "<result>:<name>", after setting
// the system host name.
std::string LocalName(Appliance& a, const std::string& system = "naos") {
    return a.RunFn([&] {
                if (sethostname(system.data(), system.size()) != 0) return 1;
                char name[kHAHostNameSize];
                memset(name, 'x', sizeof(name));
                int ret = HAGetLocalHostName(name);
                printf("%d:%s", ret, ret >= 0 ? name : "");
                return 0;
            })
        .out;
}

TEST(HALocalName, FromTheOriginalNameFiles) {
    Appliance a;
    a.WriteFile("/var/lib/ha/ha.hostname.original", "second\n");
    EXPECT_EQ(LocalName(a), "1:second");
    a.WriteFile("/tmp/.ha.hostname.original", "first node\nmore\n");
    EXPECT_EQ(LocalName(a), "1:first node");   // the first line as it is
    a.WriteFile("/tmp/.ha.hostname.original", std::string(100, 'n'));
    EXPECT_EQ(LocalName(a), "1:" + std::string(63, 'n'));
}

// The first name file lies in "/tmp": another user's file, one others may
// write, a link or a FIFO there is no name file; the next one answers.
TEST(HALocalName, NameFileOthersCouldWriteIsNotBelieved) {
    Appliance a;
    a.WriteFile("/var/lib/ha/ha.hostname.original", "second\n");
    for (const auto& c : testsupport::UntrustedPlantings(a, "/tmp/.ha.hostname.original", "forged\n")) {
        SCOPED_TRACE(c.name);
        c.plant();
        EXPECT_EQ(LocalName(a), "1:second");
    }
}

TEST(HALocalName, SystemNameUnderTheHostLock) {
    Appliance a;
    a.MakeDirs("/run/ardosdk/lock");
    a.WriteFile("/tmp/.ha.hostname.original", "");   // empty: not a name
    EXPECT_EQ(LocalName(a, "node7.example.com"), "1:node7");
    EXPECT_TRUE(a.Exists("/run/ardosdk/lock/lock_host"));
    EXPECT_EQ(LocalName(a, ".local"), "0:");

    // Without the lock directory the lock cannot be taken.
    a.Remove("/run/ardosdk/lock");
    a.ClearSyslog();
    EXPECT_EQ(LocalName(a, "node7"), "-1:");
    auto lines = a.Syslog();
    auto texts = HALogTexts(lines, "util", 11);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Failed to get hostname.[0x", 0), 0u) << texts[0];
    // The cluster library's lines carry the process id.
    bool withPid = false;
    for (const auto& l : lines)
        if (l.message.find("[HA-ERROR] util:") == 0) withPid = l.ident.find('[') != std::string::npos;
    EXPECT_TRUE(withPid);
}

}  // namespace
