/*
 * Turns facts read from the running machine into fixed-size secrets, afresh on each call and with
 * no state kept between calls. The serial, the port addresses and the processor fields are fed in
 * a fixed order into a keyless BLAKE2b hash, whose output is a short-lived master key. libsodium's
 * key derivation then expands that master into the caller's buffer under a subkey id. Any change
 * to the order, labels or text form of the inputs gives different results, so data sealed earlier
 * would no longer open.
 */
#include "updater/hooks/device_key.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corelib/file_stream.h"

namespace {

constexpr char kSerialFile[] = "/proc/sys/kernel/ardo_serial";
constexpr char kCpuInfo[] = "/proc/cpuinfo";
// The derivation reads exactly crypto_kdf_CONTEXTBYTES (8) characters; the extra element only
// holds the literal's NUL.
constexpr char kContext[crypto_kdf_CONTEXTBYTES + 1] = "ArdoValt";

// These ids are inputs to the derivation: renumbering one changes the value derived under it.
enum : uint64_t {
    kSubkeyCurrent = 1,
    kSubkeyLegacy = 2,
    kSubkeyNonce = 3,
};

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::optional<std::string> ReadSerial() {
    UniqueFile in(fopen(kSerialFile, "re"));
    if (!in) return std::nullopt;
    LineReader reader(in.get());
    std::string_view view;
    if (!reader.Next(&view)) return std::nullopt;
    std::string line = Trim(std::string(CLineView(view)));
    if (line.empty()) return std::nullopt;
    return line;
}

// Hardware addresses of the ports "eth<N>", in order of their names.
std::optional<std::vector<std::string>> ReadPortAddresses() {
    struct ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) return std::nullopt;
    std::map<std::string, std::string> ports;
    for (struct ifaddrs* p = pList; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET) continue;
        const char* szName = p->ifa_name;
        // Only "eth" followed by digits alone passes: "eth0" does, "eth" and "eth0.5" do not.
        if (strncmp(szName, "eth", 3) != 0 || !szName[3] || strspn(szName + 3, "0123456789") != strlen(szName + 3))
            continue;
        const auto* pLink = reinterpret_cast<const struct sockaddr_ll*>(p->ifa_addr);
        // The address is kept as raw bytes with an explicit length, since it may contain zero
        // bytes.
        ports[szName] = std::string(reinterpret_cast<const char*>(pLink->sll_addr), pLink->sll_halen);
    }
    freeifaddrs(pList);
    if (ports.empty()) return std::nullopt;
    std::vector<std::string> addresses;
    // The map sorts names as text, so "eth10" comes before "eth2"; a numeric sort would change the
    // keys of devices with that many ports.
    for (auto& [name, address] : ports) addresses.push_back(name + "=" + address);
    return addresses;
}

// The fields of the first processor entry of /proc/cpuinfo.
std::map<std::string, std::string> ReadProcessor() {
    std::map<std::string, std::string> fields;
    UniqueFile in(fopen(kCpuInfo, "re"));
    if (!in) return fields;
    LineReader reader(in.get());
    for (std::string_view view; reader.Next(&view);) {
        std::string line(CLineView(view));
        if (Trim(line).empty()) {
            // Blank lines before the first entry are skipped; the first one after it ends the
            // reading, so further processors are ignored.
            if (!fields.empty()) break;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // emplace keeps the first value when a field name repeats.
        fields.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return fields;
}

// Hashes length-prefixed parts, so that no two different identities give
// the same input.
class IdentityHash {
public:
    IdentityHash() { crypto_generichash_init(&state_, nullptr, 0, crypto_kdf_KEYBYTES); }
    ~IdentityHash() { sodium_memzero(&state_, sizeof(state_)); }
    IdentityHash(const IdentityHash&) = delete;
    IdentityHash& operator=(const IdentityHash&) = delete;
    void Add(const std::string& part) {
        uint8_t len[4];
        uint32_t n = static_cast<uint32_t>(part.size());
        // The length goes in low byte first, whatever the host's byte order: the 6 bytes of
        // "serial" are preceded by 06 00 00 00.
        for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
        crypto_generichash_update(&state_, len, sizeof(len));
        crypto_generichash_update(&state_, reinterpret_cast<const uint8_t*>(part.data()), part.size());
    }
    // Ends the hash, so it is called once, after the last Add; pMaster must hold
    // crypto_kdf_KEYBYTES bytes, the length set at init.
    void Final(uint8_t* pMaster) { crypto_generichash_final(&state_, pMaster, crypto_kdf_KEYBYTES); }

private:
    crypto_generichash_state state_;
};

enum class ProcessorForm { kCurrent, kLegacy };

int DeriveKey(ProcessorForm form, uint64_t subkey, uint8_t* pKey) {
    std::optional<std::string> serial = ReadSerial();
    std::optional<std::vector<std::string>> ports = ReadPortAddresses();
    std::map<std::string, std::string> cpu = ReadProcessor();
    if (!serial || !ports) return -1;
    IdentityHash hash;
    hash.Add("serial");
    hash.Add(*serial);
    for (const std::string& port : *ports) hash.Add(port);
    if (form == ProcessorForm::kCurrent) {
        for (const char* szField : {"vendor_id", "cpu family", "model"}) {
            auto it = cpu.find(szField);
            // A missing field fails the call instead of being left out, which would quietly yield
            // another key. An unreadable cpuinfo gives an empty map and ends here too.
            if (it == cpu.end()) return -1;
            hash.Add(it->second);
        }
    } else {
        auto it = cpu.find("model name");
        if (it == cpu.end()) return -1;
        hash.Add(it->second);
    }
    uint8_t master[crypto_kdf_KEYBYTES];
    hash.Final(master);
    int ret = crypto_kdf_derive_from_key(pKey, kDeviceKeySize, subkey, kContext, master);
    // The master is wiped whether or not the derivation succeeded.
    sodium_memzero(master, sizeof(master));
    return ret == 0 ? 0 : -1;
}

}  // namespace

int DeviceKeyCurrent(uint8_t pKey[kDeviceKeySize]) { return DeriveKey(ProcessorForm::kCurrent, kSubkeyCurrent, pKey); }

int DeviceKeyLegacy(uint8_t pKey[kDeviceKeySize]) { return DeriveKey(ProcessorForm::kLegacy, kSubkeyLegacy, pKey); }

int DeviceNonce(uint8_t pNonce[kDeviceNonceSize]) {
    std::optional<std::string> serial = ReadSerial();
    if (!serial) return -1;
    IdentityHash hash;
    // This leading label keeps the hash input apart from that of the keys, which starts with
    // "serial".
    hash.Add("nonce");
    hash.Add(*serial);
    uint8_t master[crypto_kdf_KEYBYTES];
    hash.Final(master);
    int ret = crypto_kdf_derive_from_key(pNonce, kDeviceNonceSize, kSubkeyNonce, kContext, master);
    sodium_memzero(master, sizeof(master));
    return ret == 0 ? 0 : -1;
}
