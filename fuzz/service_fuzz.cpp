// The service store: each layer reads as json-c's own file reader reads the
// same bytes, the merged view takes every top-level key from the highest
// layer that has it, and a list that is set reads back while the layer's
// other keys stay as they were.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "servicecfg/service_cfg.h"

namespace {

// One fixed name for every input, so each run reuses the same three paths and the files of earlier
// runs do not pile up.
constexpr char kService[] = "fuzzsvc";

// Asks the store for the path, so the harness writes, reads and removes the very file the store
// uses for that layer.
std::string LayerPath(int layer) {
    char sz[256];
    FUZZ_CHECK(ARDOServiceCfgConfigPathGet(layer, kService, sz, sizeof sz) == 0);
    return sz;
}

// The last text goes on after its closing brace. What such a tail means is not decided here:
// json-c's own reader of the same file sets the expectation.
const char* const kDefaults[] = {
    R"({"auto_start":"yes","init_job_map":{"upstart":["a"]}})",
    R"({"auto_start":"no","init_job_map":{"upstart":[]},"required_resource":{"volume":["v1"]},"custom":["x"]})",
    R"({"auto_start":"yes","init_job_map":{"upstart":["a"],"sysv":["s"]},"request_service":["r"]} trailing)",
};
// Used for both upper layers. Besides plain objects there are a list with a repeated item, two
// documents in a row, a top level that is an array, a cut-off object and an empty file.
const char* const kLayers[] = {
    R"({"required_resource":{"share":["s1","s2"]},"keep":1})",
    R"({"custom":["c"],"required_ardoservice":["b","a","b"]})",
    R"({"init_job_map":{"upstart":["u"]}} {"second":true})",
    R"([1,2,3])",
    R"({"unterminated":)",
    "",
};

// A table text gets past the parser into the merge and the set; the raw bytes, at most 512, try
// the parser itself.
std::string Layer(FuzzedDataProvider& in, const char* const* table, size_t n) {
    if (in.ConsumeBool()) return table[in.ConsumeIntegralInRange<size_t>(0, n - 1)];
    return in.ConsumeRandomLengthString(512);
}

// Where the list of a type lives: under key inside the object parent, or at the top level when
// parent is null. The layer is the one whose file a set of that type must change.
struct TypeKey {
    int type;
    const char* parent;
    const char* key;
    int layer;
};
const TypeKey kTypes[] = {
    {ARDO_SERVICE_INFO_VOLUME, "required_resource", "volume", ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_SHARE, "required_resource", "share", ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_UPSTART, "init_job_map", "upstart", ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_REQUIRED, nullptr, "required_ardoservice", ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_CUSTOM, nullptr, "custom", ARDO_SERVICE_CFG_LAYER_RUNTIME},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateFixedPaths();
    fuzz::WritableUsr();
    // mkdir makes one level at a time, so each parent stands before its children. A directory that
    // already exists is fine.
    for (const char* dir : {"/usr/ardo", "/usr/ardo/etc", "/usr/ardo/etc/ardoservice.d",
                            "/usr/ardo/etc/ardoservice.override", "/run/ardoservice", "/run/ardoservice/service"})
        if (mkdir(dir, 0755) != 0 && errno != EEXIST) fuzz::Die(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const TypeKey& t = kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
    std::vector<std::string> items;
    // c_str() cuts an item at its first NUL, as the list takes C strings; uncut, the comparison
    // after the set would fail. Empty and repeated items stay in.
    for (int n = in.ConsumeIntegralInRange(0, 5); n > 0; --n) items.push_back(in.ConsumeRandomLengthString(16).c_str());
    std::string texts[3];
    texts[0] = Layer(in, kDefaults, std::size(kDefaults));
    texts[1] = Layer(in, kLayers, std::size(kLayers));
    texts[2] = Layer(in, kLayers, std::size(kLayers));
    bool present[3];
    for (int layer = 0; layer < 3; ++layer) {
        // The default is always written; an upper layer is left out when the draw is 0, which is
        // also what an exhausted input gives.
        present[layer] = layer == 0 || in.ConsumeIntegralInRange(0, 3) != 0;
        // Removed even when the layer is written again, since a layer left out must not show the
        // file of the previous run.
        unlink(LayerPath(layer).c_str());
        if (present[layer]) fuzz::WriteFile(LayerPath(layer), texts[layer]);
    }

    // Each layer reads as json-c's file reader reads it.
    json_object* ref[3];
    json_object* got[3];
    for (int layer = 0; layer < 3; ++layer) {
        // The reference has to be read first: the store's read may remove a malformed layer, and
        // then nothing would be left to compare with.
        ref[layer] = present[layer] ? json_object_from_file(LayerPath(layer).c_str()) : nullptr;
        got[layer] = ARDOServiceCfgLayerObjectGet(kService, layer);
        const bool refObject = ref[layer] && json_object_is_type(ref[layer], json_type_object);
        // An upper layer that is an object must come back equal, and an absent one as an empty
        // object, not null. The default is held to less: the store may refuse one json-c accepts,
        // but what it returns must equal the reference, and a non-object gives null.
        if (layer != 0 && refObject) FUZZ_CHECK(got[layer] && json_object_equal(got[layer], ref[layer]));
        if (layer != 0 && !present[layer]) FUZZ_CHECK(got[layer] && json_object_object_length(got[layer]) == 0);
        if (layer == 0 && got[0]) FUZZ_CHECK(refObject && json_object_equal(got[0], ref[0]));
        if (layer == 0 && !refObject) FUZZ_CHECK(!got[0]);
    }

    // The merged view: the default's keys, each replaced by the highest layer that has it.
    json_object* merged = ARDOServiceCfgRootObjectGet(kService);
    // Without a readable default there is no merged view, whatever the upper layers hold.
    FUZZ_CHECK(!merged == !got[0]);
    if (merged) {
        std::set<std::string> keys;
        for (int layer = 0; layer < 3; ++layer) {
            if (!got[layer]) continue;
            json_object_object_foreach(got[layer], key, value) {
                (void)value;
                keys.insert(key);
            }
        }
        // The equal count, together with each key being found below, rules out extra keys in the
        // merged view.
        FUZZ_CHECK(static_cast<size_t>(json_object_object_length(merged)) == keys.size());
        for (const std::string& key : keys) {
            json_object* want = nullptr;
            // Layers go from low to high, so the last hit wins, and it wins whole:
            // {"upstart":["a"],"sysv":["s"]} in the default under {"upstart":["u"]} in a higher
            // layer gives just {"upstart":["u"]}. A key whose value is JSON null counts as a hit
            // too.
            for (int layer = 0; layer < 3; ++layer)
                if (json_object* v = nullptr; got[layer] && json_object_object_get_ex(got[layer], key.c_str(), &v))
                    want = v;
            json_object* have = nullptr;
            FUZZ_CHECK(json_object_object_get_ex(merged, key.c_str(), &have) && json_object_equal(have, want));
        }
        json_object_put(merged);
    }

    // A set list reads back in its layer; the layer's other keys stay.
    UniqueSzList list(ALIBCSzListAlloc(0));
    // The push gets the address of the pointer and may change it, so the owner lets go for the
    // loop and takes the final pointer back.
    SzList* pList = list.release();
    for (const std::string& item : items) FUZZ_CHECK(ALIBCSzListPush(&pList, item.c_str()) >= 0);
    list.reset(pList);
    // Takes a reference of its own, paired with the put near the end. The text is read after the
    // store's read above, so a layer removed there is not expected back.
    json_object* before = got[t.layer] ? json_object_get(got[t.layer]) : nullptr;
    const std::string beforeText = fuzz::ReadFile(LayerPath(t.layer));
    int set = ARDOServiceCfgConfigInfoSet(kService, t.type, list.get());
    if (set == 0) {
        // Read with json-c and not through the store, so the check is on what reached the disk.
        json_object* after = json_object_from_file(LayerPath(t.layer).c_str());
        FUZZ_CHECK(after && json_object_is_type(after, json_type_object));
        json_object* container = after;
        // The parent must be there even after an empty list was set; only the key inside it goes
        // away.
        if (t.parent) FUZZ_CHECK(json_object_object_get_ex(after, t.parent, &container));
        json_object* array = nullptr;
        if (items.empty()) {
            FUZZ_CHECK(!json_object_object_get_ex(container, t.key, &array));
        } else {
            FUZZ_CHECK(json_object_object_get_ex(container, t.key, &array) &&
                       json_object_array_length(array) == items.size());
            // Order and repeats count: "a", "a", "" must come back as three entries in that order.
            for (size_t i = 0; i < items.size(); ++i)
                FUZZ_CHECK(items[i] == json_object_get_string(json_object_array_get_idx(array, i)));
        }
        if (before) {
            json_object_object_foreach(before, key, value) {
                // The key the set works on is skipped; for a nested type that is the whole parent
                // object, as its content changes with the set.
                if (t.parent ? strcmp(key, t.parent) == 0 : strcmp(key, t.key) == 0) continue;
                json_object* kept = nullptr;
                FUZZ_CHECK(json_object_object_get_ex(after, key, &kept) && json_object_equal(kept, value));
            }
        }
        json_object_put(after);
    } else {
        // A refused set leaves the file as it was (a malformed layer the
        // read removed stays removed).
        if (access(LayerPath(t.layer).c_str(), F_OK) == 0)
            FUZZ_CHECK(fuzz::ReadFile(LayerPath(t.layer)) == beforeText);
    }
    // before and got[t.layer] are two references to one object, so both puts are needed.
    if (before) json_object_put(before);
    for (int layer = 0; layer < 3; ++layer) {
        if (ref[layer]) json_object_put(ref[layer]);
        if (got[layer]) json_object_put(got[layer]);
    }
    return 0;
}
