// The drive database and its model patterns: a lookup answers as a plain
// reading of the database does (an exact key first, then the first key in
// file order whose pattern, taken as an extended expression without regard
// to case, matches the model), any database stays within bounded memory
// and time, and a second lookup from the kept copy gives the same answer.
#include <fuzzer/FuzzedDataProvider.h>
#include <regex.h>

#include <optional>
#include <vector>

#include "disk/disk_compatibility.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Entry {
    std::string key;
    bool support;   // the entry's one interval: "support" or "not_support"
};

// Whether the plain reading can tell this key's answer cheaply: short, and no
// repetition of something that repeats already (which the C library
// compiles in exponential room).
bool Tellable(const std::string& key) {
    if (key.size() > 24 || key.find('{') != std::string::npos || key.find('\\') != std::string::npos) return false;
    for (size_t i = 1; i < key.size(); ++i)
        if (strchr("*+?", key[i]) && (strchr("*+?)", key[i - 1]))) return false;
    return true;
}

// 1 match, 0 no match, -1 the key is no usable pattern.
int RefMatch(const std::string& key, const std::string& model) {
    regex_t re;
    if (regcomp(&re, key.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) return -1;
    int m = regexec(&re, model.c_str(), 0, nullptr, 0) == 0 ? 1 : 0;
    regfree(&re);
    return m;
}

json_object* Timeline(bool support) {
    json_object* fw = json_object_new_object();
    json_object* tags = json_object_new_array();
    json_object* intervals = json_object_new_array();
    json_object_array_add(tags, json_object_new_string("1000.0"));
    for (const char* word : {"unverified", support ? "support" : "not_support"}) {
        json_object* iv = json_object_new_object();
        json_object_object_add(iv, "compatibility", json_object_new_string(word));
        json_object_array_add(intervals, iv);
    }
    json_object_object_add(fw, "naos_ver", tags);
    json_object_object_add(fw, "compatibility_interval", intervals);
    return fw;
}

const char* const kKeyParts[] = {"^", "$", ".", "*", "+", "?", "|", "(", ")", "[a-z]", "[^0]", "{2}", "{1,3}",
                                 "{99}", "a", "B", "st", "WD", "-", " ", "\\.", "+++", "{64}", "(a|)"};

std::string Key(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(40);
    std::string key;
    for (int n = in.ConsumeIntegralInRange(1, 12); n > 0; --n)
        key += kKeyParts[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeyParts) - 1)];
    return key;
}

}  // namespace

FUZZ_INITIALIZE_WITH_PRIVATE_PATHS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string path = fuzz::ScratchDir() + "/db_v7.db";
    ARDODiskCompatibilityCacheClear();
    const bool maker = in.ConsumeBool();
    const int build = in.ConsumeIntegralInRange(0, 2000);

    if (in.ConsumeBool()) {
        // Any bytes as the database.
        std::string model = in.ConsumeRandomLengthString(40);
        std::string firmware = in.ConsumeRandomLengthString(16);
        fuzz::WriteFile(path, in.ConsumeRemainingBytesAsString());
        int a = ARDODiskCompatibilityLookup(path.c_str(), model.c_str(), firmware.c_str(), build, 0, maker);
        FUZZ_CHECK(a >= ARDO_DISK_COMPAT_UNKNOWN && a <= ARDO_DISK_COMPAT_NOT_SUPPORT_MAKER &&
                   a != ARDO_DISK_COMPAT_DISABLED);
        FUZZ_CHECK(ARDODiskCompatibilityLookup(path.c_str(), model.c_str(), firmware.c_str(), build, 0, maker) == a);
        return 0;
    }

    std::vector<Entry> entries;
    json_object* info = json_object_new_object();
    for (int n = in.ConsumeIntegralInRange(1, 24); n > 0; --n) {
        Entry e{Key(in), in.ConsumeBool()};
        if (e.key.find('\0') != std::string::npos || json_object_object_get_ex(info, e.key.c_str(), nullptr)) continue;
        json_object* model = json_object_new_object();
        json_object_object_add(model, "default", Timeline(e.support));
        json_object_object_add(info, e.key.c_str(), model);
        entries.push_back(e);
    }
    json_object* root = json_object_new_object();
    json_object_object_add(root, "disk_compatbility_info", info);
    const std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN);
    json_object_put(root);
    fuzz::WriteFile(path, text);
    std::string model = in.ConsumeRemainingBytesAsString().substr(0, 64);
    model = model.c_str();

    // The answer the plain reading gives; none when a key on the way cannot be told.
    std::optional<int> want;
    const Entry* hit = nullptr;
    for (const Entry& e : entries)
        if (e.key == model) hit = &e;
    bool told = true;
    for (size_t i = 0; !hit && i < entries.size() && told; ++i) {
        if (!Tellable(entries[i].key)) {
            told = false;
            break;
        }
        if (RefMatch(entries[i].key, model) == 1) hit = &entries[i];
    }
    if (hit)
        want = hit->support ? ARDO_DISK_COMPAT_SUPPORT
                            : (maker ? ARDO_DISK_COMPAT_NOT_SUPPORT_MAKER : ARDO_DISK_COMPAT_NOT_SUPPORT);
    else if (told)
        want = ARDO_DISK_COMPAT_UNVERIFIED;
    // Build 1000 and above falls in the second interval, below it in the first.
    const int buildNumber = 1000 + build;
    int got = ARDODiskCompatibilityLookup(path.c_str(), model.c_str(), "fw", buildNumber, 0, maker);
    if (want) FUZZ_CHECK(got == *want);
    FUZZ_CHECK(ARDODiskCompatibilityLookup(path.c_str(), model.c_str(), "fw", buildNumber, 0, maker) == got);
    if (hit) FUZZ_CHECK(ARDODiskCompatibilityLookup(path.c_str(), model.c_str(), "fw", 999, 0, maker) ==
                        ARDO_DISK_COMPAT_UNVERIFIED);
    return 0;
}
