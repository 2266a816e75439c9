// Yes/no flags of the system information files and their markers.
#include <strings.h>

#include <atomic>
#include <cstring>

#include "corelib/conf_flags.h"
#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/root_owned.h"

namespace {
// The log unit of each operation, as its log lines and error records name it.
constexpr char kUnitConfSystemFlags[] = "conf_system_flags";

constexpr char kInfoFile[] = "/etc.defaults/ardoinfo.conf";
// Room for "yes" in any case; a longer value does not fit and answers no.
constexpr int kYesValueSize = 5;
}  // namespace

// The generic yes test of the factory system information file.
int ALIBCConfIsYes(const char* szKey) {
    if (!szKey) return 0;
    char szValue[kYesValueSize] = {};
    if (ALIBCFileGetKeyValue(kInfoFile, szKey, szValue, sizeof(szValue), 0) <= 0) return 0;
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}

namespace {
// Buffer the edition key is read into.
constexpr int kKelValueSize = 16;

// A per-process answer: -1 until it is first computed.
class CachedAnswer {
public:
    template <typename Compute>
    int Get(Compute compute) {
        int answer = value_.load(std::memory_order_relaxed);
        if (answer < 0) {
            answer = compute() ? 1 : 0;
            value_.store(answer, std::memory_order_relaxed);
        }
        return answer;
    }

private:
    std::atomic<int> value_{-1};
};

int CachedYes(CachedAnswer& cache, const char* szKey) {
    return cache.Get([szKey] { return ALIBCConfIsYes(szKey); });
}

// Answers kept by marker files in "/tmp": the one that exists decides; with
// neither, the key decides and the matching marker is created for later
// readers. Only root's markers count: anyone may create a file there.
int MarkedAnswer(const char* szYesMarker, const char* szNoMarker, const char* szFile, const char* szKey) {
    if (IsRootMarker(szYesMarker)) return 1;
    if (IsRootMarker(szNoMarker)) return 0;
    int answer = ALIBCFileCheckKeyValue(szFile, szKey, "yes", 0) == 1 ? 1 : 0;
    const char* szMarker = answer ? szYesMarker : szNoMarker;
    if (ALIBCFileTouch(szMarker) < 0) LOG_E_IN(kUnitConfSystemFlags, "Failed to touch '%s'", szMarker);
    return answer;
}
}  // namespace

int ALIBCIsKelModel() {
    static CachedAnswer cache;
    return cache.Get([] {
        char szValue[kKelValueSize] = {};
        return ALIBCFileGetKeyValue(kInfoFile, "kel_naos", szValue, sizeof szValue, 0) > 0 &&
               strcmp(szValue, "yes") == 0;
    });
}

int ALIBCIsPortcubeModel() {
    static CachedAnswer cache;
    return CachedYes(cache, "portcube");
}

int ALIBCConfSupportRaid() {
    static CachedAnswer cache;
    return CachedYes(cache, "supportraid");
}

int ALIBCConfBlockM2Sata() {
    static CachedAnswer cache;
    return CachedYes(cache, "blockm2sata");
}

int ALIBCConfRootOnIsolatedDisk() {
    static CachedAnswer cache;
    return CachedYes(cache, "root_on_isolated_disk");
}

int ALIBCConfSupportDiskCompatibility() {
    static CachedAnswer cache;
    return CachedYes(cache, "support_disk_compatibility");
}

int ALIBCConfSupportDiskStatusDebug() {
    static CachedAnswer cache;
    return CachedYes(cache, "support_disk_status_debug");
}

int ALIBCConfSupportMultipath() {
    static CachedAnswer cache;
    return CachedYes(cache, "support_multipath");
}

int ALIBCConfSupportSas() {
    static CachedAnswer cache;
    return CachedYes(cache, "supportsas");
}

int ALIBCConfSupportArdoDriveAbility() {
    static CachedAnswer cache;
    return CachedYes(cache, "support_ardodrive_ability");
}

int ALIBCConfSupportDualHead() {
    static CachedAnswer cache;
    return cache.Get([] { return MarkedAnswer("/tmp/.dualhead", "/tmp/.not.dualhead", kInfoFile, "support_dual_head"); });
}

int ALIBCConfSystemDRRunning() {
    return MarkedAnswer("/tmp/.systemdr.running", "/tmp/.systemdr.not.running", "/etc/ardoinfo.conf", "runsystemdr");
}
