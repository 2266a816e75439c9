// The device key: stable for a device, and changed by each part of its
// identity.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "support/appliance.h"
#include "updater/hooks/device_key.h"

namespace {

using appliance::Appliance;

// "<current>|<legacy>|<nonce>" in hex, or "fail:<which>".
std::string Derive(Appliance& a) {
    // The result is passed back as printed text. The comma expressions print the reason and then
    // return 0, so a failed derivation is read from the output and not from the status.
    return a.RunFn([] {
                if (sodium_init() < 0) return 1;
                uint8_t cur[kDeviceKeySize], leg[kDeviceKeySize], nonce[kDeviceNonceSize];
                // Sized for a key and used again for the shorter nonce; each value is printed
                // before the next overwrites it.
                char hex[2 * kDeviceKeySize + 1];
                if (DeviceKeyCurrent(cur) != 0) return printf("fail:current"), 0;
                if (DeviceKeyLegacy(leg) != 0) return printf("fail:legacy"), 0;
                if (DeviceNonce(nonce) != 0) return printf("fail:nonce"), 0;
                printf("%s|", sodium_bin2hex(hex, sizeof(hex), cur, sizeof(cur)));
                printf("%s|", sodium_bin2hex(hex, sizeof(hex), leg, sizeof(leg)));
                printf("%s", sodium_bin2hex(hex, sizeof(hex), nonce, sizeof(nonce)));
                return 0;
            })
        .out;
}

// A veth device comes as a pair, so "eth0" also brings "eth0p". The address is given to the named
// end only.
void AddPort(Appliance& a, const std::string& name, const std::string& mac) {
    auto r = a.Run({"/usr/sbin/ip", "link", "add", name, "address", mac, "type", "veth", "peer", "name", name + "p"});
    ASSERT_EQ(r.status, 0) << r.err;
}

struct Parts {
    std::string current, legacy, nonce;
};
Parts Split(const std::string& s) {
    // The hex digits contain no bar, so the first and last ones enclose the middle part: in
    // "aa|bb|cc" they are at 2 and 5, and the legacy key is the 2 characters from 3.
    size_t a = s.find('|'), b = s.rfind('|');
    return {s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
}

// The identity is built up step by step, so each failure has a single cause left. "veth7" has the
// same address prefix as "eth0"; its name is what disqualifies it.
TEST(DeviceKey, DerivedFromSerialPortsAndProcessor) {
    Appliance a;
    EXPECT_EQ(Derive(a), "fail:current");   // no serial, no ports
    a.SetKernelFile("ardo_serial", "2150ABC0001\n");
    EXPECT_EQ(Derive(a), "fail:current");   // no built-in port
    AddPort(a, "veth7", "00:11:32:aa:bb:07");
    EXPECT_EQ(Derive(a), "fail:current");   // not a built-in port
    AddPort(a, "eth0", "00:11:32:aa:bb:01");

    const std::string first = Derive(a);
    ASSERT_EQ(first.find("fail"), std::string::npos) << first;
    EXPECT_EQ(Derive(a), first);   // stable
    Parts p = Split(first);
    // Two hex digits per byte: 32 bytes of key and, below, 24 of nonce.
    EXPECT_EQ(p.current.size(), 64u);
    EXPECT_EQ(p.nonce.size(), 48u);
    // Both keys come from the same identity, yet must not be interchangeable.
    EXPECT_NE(p.current, p.legacy);

    // A second port changes the keys but not the nonce.
    AddPort(a, "eth1", "00:11:32:aa:bb:02");
    Parts two = Split(Derive(a));
    EXPECT_NE(two.current, p.current);
    EXPECT_NE(two.legacy, p.legacy);
    EXPECT_EQ(two.nonce, p.nonce);

    // Another serial number changes everything.
    a.SetKernelFile("ardo_serial", "2150ABC0002\n");
    Parts other = Split(Derive(a));
    EXPECT_NE(other.current, two.current);
    EXPECT_NE(other.legacy, two.legacy);
    EXPECT_NE(other.nonce, two.nonce);

    // The ports are still there, so a blank serial number alone must prevent a key.
    a.SetKernelFile("ardo_serial", " \n");
    EXPECT_EQ(Derive(a), "fail:current");
}

}  // namespace
