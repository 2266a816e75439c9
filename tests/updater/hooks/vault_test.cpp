// The package PKI vault re-seal on the boot partition of the appliance.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "support/syslog_text.h"
#include "updater/hooks/device_key.h"
#include "updater/hooks/hooks.h"

namespace {

using appliance::Appliance;
using testsupport::LogTexts;

constexpr char kBootDev[] = "/dev/ardoboot2";
// The partition is filled from this directory when it is made, so the files have to be written
// before MakeBootPartition().
constexpr char kSeed[] = "/tmp/seed";
constexpr char kCheckMount[] = "/mnt/check";
// A syslog priority is the facility times 8 plus the severity: user is 1 and crit is 2, so 8 + 2 =
// 10; err is 3, which gives 11.
constexpr int kCrit = 10;   // user.crit
constexpr int kErr = 11;    // user.err

const std::vector<std::string> kPackageCopies = {
    "/var/packages/Docker/target/lib/libardopki.so",
    "/var/packages/Docker/target/lib/libardopki.so.6",
    "/var/packages/VirtualHub/target/lib/libardopki.so",
    "/var/packages/VirtualHub/target/lib/libardopki.so.6",
    "/var/packages/MailDock-Server/target/lib/libardopki.so",
    "/var/packages/MailDock-Server/target/lib/libardopki.so.6",
    "/var/packages/RapidXferServer/target/lib/libardopki.so",
    "/var/packages/RapidXferServer/target/lib/libardopki.so.6",
};
// Lies beside copies that the hook deletes and has to survive.
constexpr char kOtherLib[] = "/var/packages/Docker/target/lib/libother.so";

std::string PayloadBytes() {
    std::string p;
    // Cut to a byte, the values run 3, 10 and so on up to 255, then on from 6. There is a zero at
    // i = 219, so code that took the payload for a C string would lose its tail.
    for (size_t i = 0; i < kVaultPayloadSize; ++i) p += static_cast<char>(i * 7 + 3);
    return p;
}

enum class Key { kCurrent, kLegacy };

// Seals payload with the device's key and nonce into path (mode 0400).
void Seal(Appliance& a, const std::string& path, Key key, const std::string& payload) {
    a.MakeDirs(path.substr(0, path.rfind('/')));
    auto r = a.RunFn([&] {
        // sealed has no room to spare: the secretbox adds a 16-byte tag, so payload has to be
        // kVaultPayloadSize long, 496 + 16 = 512.
        uint8_t k[kDeviceKeySize], n[kDeviceNonceSize], sealed[kVaultFileSize];
        if (sodium_init() < 0) return 1;
        if ((key == Key::kCurrent ? DeviceKeyCurrent(k) : DeviceKeyLegacy(k)) != 0 || DeviceNonce(n) != 0) return 2;
        crypto_secretbox_easy(sealed, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), n, k);
        FILE* fp = fopen(path.c_str(), "we");
        if (!fp || fwrite(sealed, 1, sizeof(sealed), fp) != sizeof(sealed) || fclose(fp) != 0) return 3;
        return chmod(path.c_str(), 0400) == 0 ? 0 : 4;
    });
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_EQ(r.status, 0);
}

// The payload of the vault file at path opened with key, or "(none)".
std::string Open(Appliance& a, const std::string& path, Key key) {
    // The payload travels back over stdout. A setup failure (status 1 to 3) prints nothing, so it
    // shows as "", distinct from "(none)".
    return a.RunFn([&] {
                // The spare byte reveals a file that is too long: it reads as 513 bytes and is
                // refused, where a buffer of 512 would cut it unnoticed.
                uint8_t k[kDeviceKeySize], n[kDeviceNonceSize], sealed[kVaultFileSize + 1];
                uint8_t payload[kVaultPayloadSize];
                if (sodium_init() < 0) return 1;
                if ((key == Key::kCurrent ? DeviceKeyCurrent(k) : DeviceKeyLegacy(k)) != 0 || DeviceNonce(n) != 0)
                    return 2;
                FILE* fp = fopen(path.c_str(), "re");
                if (!fp) return 3;
                size_t got = fread(sealed, 1, sizeof(sealed), fp);
                fclose(fp);
                if (got != kVaultFileSize ||
                    crypto_secretbox_open_easy(payload, sealed, kVaultFileSize, n, k) != 0)
                    return printf("(none)"), 0;
                fwrite(payload, 1, sizeof(payload), stdout);
                return 0;
            })
        .out;
}

// Sets up a serial number, a network address and the package libraries, but no boot partition: a
// test that needs one makes it after filling the seed directory.
class Vault : public ::testing::Test {
protected:
    Vault() {
        a.SetKernelFile("ardo_install_flag", "0");
        a.SetKernelFile("ardo_serial", "2150ABC0001\n");
        auto r = a.Run({"/usr/sbin/ip", "link", "add", "eth0", "address", "00:11:32:aa:bb:01", "type", "veth", "peer",
                        "name", "eth0p"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& f : kPackageCopies) a.WriteFile(f, "ELF");
        a.WriteFile(kOtherLib, "ELF");
    }
    // The boot partition made from the seed directory.
    void MakeBootPartition() { a.AddBlockDevice(kBootDev, 1 << 20, "ext2", kSeed); }
    int RunHook() {
        a.ClearSyslog();
        // The mask keeps the result within the exit status range, so -1 would show as 255.
        return a.RunFn([] { return UpdateArdoPKIVaultKey() & 0xff; }).status;
    }
    std::vector<std::string> HookTexts() { return LogTexts(a.Syslog(), "updater_hook_pre_lib"); }
    // Vault lines (no unit prefix) at priority.
    std::vector<std::string> VaultTexts(int priority) {
        std::vector<std::string> texts;
        // The find is nonzero when the prefix is absent or not at the start, so the hook's own
        // lines drop out.
        for (const auto& l : a.Syslog())
            if (l.priority == priority && l.message.find("updater_hook_pre_lib:") != 0) texts.push_back(l.message);
        return texts;
    }
    int PackageCopiesLeft() {
        int n = 0;
        for (const auto& f : kPackageCopies) n += a.Exists(f);
        return n;
    }
    // Runs check with the boot partition mounted at kCheckMount.
    template <typename F>
    void WithBootPartition(F check) {
        // The hook unmounts the partition itself, so the test mounts it anew at a place of its
        // own, and unmounts it after check to leave it free for another run.
        a.Mount(kBootDev, kCheckMount, "ext2");
        check(std::string(kCheckMount) + "/Sone.9");
        a.Umount(kCheckMount);
    }
    Appliance a;
};

TEST_F(Vault, LegacyVaultIsResealedOnce) {
    const std::string payload = PayloadBytes();
    Seal(a, std::string(kSeed) + "/Sone.9", Key::kLegacy, payload);
    MakeBootPartition();

    EXPECT_EQ(RunHook(), 0);
    EXPECT_EQ(HookTexts(), std::vector<std::string>{});
    EXPECT_EQ(PackageCopiesLeft(), 0);
    EXPECT_TRUE(a.Exists(kOtherLib));
    EXPECT_FALSE(a.Exists("/tmp/bootmnt/Sone.9"));   // unmounted again
    WithBootPartition([&](const std::string& vault) {
        EXPECT_EQ(Open(a, vault, Key::kCurrent), payload);
        EXPECT_EQ(Open(a, vault, Key::kLegacy), "(none)");
        auto r = a.Run({"/usr/bin/stat", "-c", "%a %s", vault});
        EXPECT_EQ(r.out, "400 512\n");
        r = a.Run({"/bin/ls", "-A", kCheckMount});
        // lost+found comes from making the ext2 file system.
        EXPECT_EQ(r.out, "Sone.9\nlost+found\n");   // no temporary file left
    });

    // A second run finds it current and touches nothing.
    for (const auto& f : kPackageCopies) a.WriteFile(f, "ELF");
    EXPECT_EQ(RunHook(), 0);
    EXPECT_EQ(HookTexts(), std::vector<std::string>{"new vault, skip update"});
    EXPECT_EQ(PackageCopiesLeft(), 8);
    WithBootPartition([&](const std::string& vault) { EXPECT_EQ(Open(a, vault, Key::kCurrent), payload); });
}

TEST_F(Vault, ShortVaultIsNotLoaded) {
    // One byte short of 512, so the vault is refused for its size, as the logged st_size line
    // shows, and not for its content.
    a.WriteFile(std::string(kSeed) + "/Sone.9", std::string(511, 'v'), 0400);
    MakeBootPartition();
    EXPECT_EQ(RunHook(), 255);
    EXPECT_EQ(HookTexts(), std::vector<std::string>{"UpdateArdoPKIVaultKey fail (load)"});
    EXPECT_EQ(VaultTexts(kCrit), std::vector<std::string>{"invalid Vault: st_size"});
    EXPECT_EQ(PackageCopiesLeft(), 8);
    WithBootPartition([&](const std::string& vault) { EXPECT_EQ(a.ReadFile(vault), std::string(511, 'v')); });
}

TEST_F(Vault, VaultOfAnotherDeviceIsNotLoaded) {
    Seal(a, std::string(kSeed) + "/Sone.9", Key::kLegacy, PayloadBytes());
    // Changed after sealing: the file has the right size, but the key or the nonce depends on the
    // serial, so it is the decryption that fails.
    a.SetKernelFile("ardo_serial", "2150ABC0002\n");
    MakeBootPartition();
    EXPECT_EQ(RunHook(), 255);
    EXPECT_EQ(HookTexts(), std::vector<std::string>{"UpdateArdoPKIVaultKey fail (load)"});
    EXPECT_EQ(VaultTexts(kErr), std::vector<std::string>{"fail to decrypt vault"});
    EXPECT_EQ(PackageCopiesLeft(), 8);
}

TEST_F(Vault, FailedFlushLeavesTheLegacyVault) {
    const std::string payload = PayloadBytes();
    Seal(a, std::string(kSeed) + "/Sone.9", Key::kLegacy, payload);
    MakeBootPartition();
    // No inode left on the boot partition for a new file.
    a.Mount(kBootDev, kCheckMount, "ext2");
    // Empty files use up inodes without taking data blocks, until creating one more fails with "No
    // space left on device".
    a.Run({"/bin/sh", "-c", "i=0; while : > /mnt/check/f$i 2>/dev/null; do i=$((i+1)); done; sync"});
    a.Umount(kCheckMount);

    EXPECT_EQ(RunHook(), 255);
    EXPECT_EQ(HookTexts(), std::vector<std::string>{"UpdateArdoPKIVaultKey fail (flush)"});
    EXPECT_EQ(VaultTexts(kCrit), std::vector<std::string>{"unable to flush the Vault (open), No space left on device"});
    // The package copies are deleted only once the new vault is written, so a failed flush keeps
    // them all.
    EXPECT_EQ(PackageCopiesLeft(), 8);
    // The flush fails on opening a new file, so the old vault stays readable with its legacy key.
    WithBootPartition([&](const std::string& vault) { EXPECT_EQ(Open(a, vault, Key::kLegacy), payload); });
}

TEST_F(Vault, BootPartitionThatCannotBeMounted) {
    EXPECT_EQ(RunHook(), 255);   // no boot device at all
    EXPECT_EQ(HookTexts(), std::vector<std::string>{"UpdateArdoPKIVaultKey fail (open)"});
    EXPECT_EQ(PackageCopiesLeft(), 8);
    // The boot lock was given back: the next run mounts.
    Seal(a, std::string(kSeed) + "/Sone.9", Key::kCurrent, PayloadBytes());
    MakeBootPartition();
    // The vault is already sealed with the current key, so the run ends at the "new vault" check;
    // getting there takes a working mount.
    EXPECT_EQ(RunHook(), 0);
    EXPECT_EQ(HookTexts(), std::vector<std::string>{"new vault, skip update"});
}

TEST_F(Vault, PayloadSizeMustBeExact) {
    auto r = a.RunFn([] {
        // One byte larger than a payload, so even the oversized length stays within the buffer.
        uint8_t buf[kVaultPayloadSize + 1] = {};
        return !VaultLoadLegacy(buf, kVaultPayloadSize + 1) && !VaultLoadLegacy(buf, kVaultPayloadSize - 1) &&
                       !VaultFlush(buf, kVaultPayloadSize - 1) && !VaultFlush(nullptr, kVaultPayloadSize)
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r.status, 0);
}

}  // namespace
