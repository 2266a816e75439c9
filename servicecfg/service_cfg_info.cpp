/*
 * Reads one service's settings out of its JSON configuration and replaces its resource lists.
 * Getters that take a service name fetch the merged view afresh through MergedObject, so nothing
 * is cached here. ARDOServiceCfgConfigInfoSet instead loads a single layer, edits it in memory and
 * hands that layer back. Both directions resolve a type code through kInfoTypes, which says where
 * the list sits and which layer a write goes to.
 */
#include <strings.h>

#include <cstring>

#include "corelib/log.h"
#include "servicecfg/service_cfg.h"
#include "servicecfg/service_cfg_internal.h"

namespace {
constexpr char kUnit[] = "service_cfg_info";

struct InfoType {
    int type;
    const char* key;
    const char* parent;   // null: the root object
    int layer;
};

// The getter and setter accept just the types with a row here. For example, the volume type means
// required_resource.volume under the root, while the custom type is the one row written to the
// runtime layer.
const InfoType kInfoTypes[] = {
    {ARDO_SERVICE_INFO_VOLUME, "volume", "required_resource", ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_SHARE, "share", "required_resource", ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_CUSTOM, "custom", nullptr, ARDO_SERVICE_CFG_LAYER_RUNTIME},
    {ARDO_SERVICE_INFO_UPSTART, "upstart", "init_job_map", ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_SYSV, "sysv", "init_job_map", ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_REQUIRED, "required_ardoservice", nullptr, ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_CONFLICT, "conflict_ardoservice", nullptr, ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_FIREWALL, "firewall_section_map", nullptr, ARDO_SERVICE_CFG_LAYER_OVERRIDE},
    {ARDO_SERVICE_INFO_REQUEST, "request_service", nullptr, ARDO_SERVICE_CFG_LAYER_OVERRIDE},
};

const InfoType* FindType(int type) {
    for (const InfoType& t : kInfoTypes) {
        if (t.type == type)
            return &t;
    }
    return nullptr;
}

// String value of szKey in obj: 1 copied (cut to cb - 1), 0 absent, -1 not a string.
int StringOf(json_object* obj, const char* szKey, char* szValue, int cb) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(obj, szKey, &value))
        return 0;
    // An explicit JSON null also fails here: the key is present, but its value is no string.
    if (!json_object_is_type(value, json_type_string)) {
        ALIBC_ERR(ALIBC_ERR_FORMAT);
        return -1;
    }
    snprintf(szValue, static_cast<size_t>(cb), "%s", json_object_get_string(value));
    return 1;
}

// The merged view, which must be an object.
JsonPtr MergedObject(const char* szService) {
    // JsonPtr drops this reference at scope exit, so objects looked up inside the root are valid
    // only while the caller keeps it.
    JsonPtr root(ARDOServiceCfgRootObjectGet(szService));
    if (root && !json_object_is_type(root.get(), json_type_object)) {
        ALIBC_ERR(ALIBC_ERR_FORMAT);
        root.reset();
    }
    return root;
}

}  // namespace

// Adds to what the list already holds and skips strings found in it: a list [a] and an array [b,
// a, b] end as [a, b]. After a failed push the earlier additions stay.
int ARDOServiceCfgListGetFromArray(json_object* pObj, const char* szKey, SzList** ppList) {
    SERVICECFG_ARG_CHECK(pObj, "((void *)0) != pObj");
    SERVICECFG_ARG_CHECK(szKey, "((void *)0) != szKey");
    SERVICECFG_ARG_CHECK(ppList && *ppList, "((void *)0) != ppList");
    json_object* array = nullptr;
    // A missing key or a value that is no array counts as an empty list, not as an error.
    if (!json_object_object_get_ex(pObj, szKey, &array) || !json_object_is_type(array, json_type_array))
        return 0;
    size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        json_object* item = json_object_array_get_idx(array, i);
        if (!json_object_is_type(item, json_type_string))
            continue;
        const char* text = json_object_get_string(item);
        if (ALIBCSzListFind(*ppList, text) >= 0)
            continue;
        if (ALIBCSzListPush(ppList, text) < 0)
            return -1;
    }
    return 0;
}

int ARDOServiceCfgStringValueGet(const char* szService, const char* szKey, char* szValue, int cbValue) {
    SERVICECFG_ARG_CHECK(szService, "((void *)0) != szService");
    SERVICECFG_ARG_CHECK(szKey, "((void *)0) != szKey");
    SERVICECFG_ARG_CHECK(szValue, "((void *)0) != szValue");
    SERVICECFG_ARG_CHECK(cbValue > 0, "0 < cbValue");
    JsonPtr root = MergedObject(szService);
    if (!root)
        return -1;
    return StringOf(root.get(), szKey, szValue, cbValue);
}

// auto_start is mandatory and picks the result, ignoring case; the pause key can only turn a yes
// into a pause. Thus "yes" with pause "yes" gives PAUSE, but "no" with pause "yes" gives STOP.
// *pRunkey is written only on success.
int ARDOServiceCfgRunkeyGet(const char* szService, int* pRunkey) {
    SERVICECFG_ARG_CHECK(szService, "((void *)0) != szService");
    SERVICECFG_ARG_CHECK(pRunkey, "((void *)0) != pRunkey");
    JsonPtr root = MergedObject(szService);
    if (!root)
        return -1;
    char autoStart[6] = {};
    char pause[6] = {};
    int r = StringOf(root.get(), "auto_start", autoStart, sizeof autoStart);
    // StringOf records no error for an absent key, so that is done here; a non-string has already
    // been recorded.
    if (r == 0)
        ALIBC_ERR(ALIBC_ERR_NOT_FOUND);
    if (r != 1)
        return -1;
    bool paused = StringOf(root.get(), "pause", pause, sizeof pause) == 1 && strcasecmp(pause, "yes") == 0;
    if (strcasecmp(autoStart, "yes") == 0) {
        *pRunkey = paused ? ARDO_SERVICE_RUNKEY_PAUSE : ARDO_SERVICE_RUNKEY_START;
    } else if (strcasecmp(autoStart, "pause") == 0) {
        *pRunkey = ARDO_SERVICE_RUNKEY_PAUSE;
    } else if (strcasecmp(autoStart, "no") == 0) {
        *pRunkey = ARDO_SERVICE_RUNKEY_STOP;
    } else {
        ALIBC_ERR(ALIBC_ERR_FORMAT);
        return -1;
    }
    return 0;
}

// Paused counts as enabled. An unreadable run key gives 0 just as a stopped service does, so the
// result cannot tell them apart.
int ARDOServiceIsEnabled(const char* szService) {
    int runkey = 0;
    if (ARDOServiceCfgRunkeyGet(szService, &runkey) < 0)
        return 0;
    return (runkey == ARDO_SERVICE_RUNKEY_START || runkey == ARDO_SERVICE_RUNKEY_PAUSE) ? 1 : 0;
}

int ARDOServiceIsPackage(const char* szService) {
    if (!szService)
        return 0;
    JsonPtr root = MergedObject(szService);
    json_object* value = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), "is_package", &value) ||
        !json_object_is_type(value, json_type_string))
        return 0;
    // Case matters here, unlike in the run key words: "Yes" gives 0.
    return strcmp(json_object_get_string(value), "yes") == 0 ? 1 : 0;
}

int ARDOServiceCfgConfigInfoGet(const char* szService, int type, SzList** ppList) {
    SERVICECFG_ARG_CHECK(szService, "((void *)0) != szService");
    SERVICECFG_ARG_CHECK(ppList, "((void *)0) != ppList");
    SERVICECFG_ARG_CHECK(*ppList, "((void *)0) != *ppList");
    const InfoType* info = FindType(type);
    SERVICECFG_ARG_CHECK(info, "type is a service information type");
    JsonPtr root = MergedObject(szService);
    if (!root)
        return -1;
    json_object* container = root.get();
    if (info->parent) {
        if (!json_object_object_get_ex(root.get(), info->parent, &container))
            return 0;
        if (!json_object_is_type(container, json_type_object)) {
            ALIBC_ERR(ALIBC_ERR_FORMAT);
            return -1;
        }
    }
    return ARDOServiceCfgListGetFromArray(container, info->key, ppList);
}

// Replaces the whole list of one type in its layer; a null or empty pList removes the key. Nothing
// is handed to the store before the last statement, so an earlier failure writes nothing.
int ARDOServiceCfgConfigInfoSet(const char* szService, int type, const SzList* pList) {
    SERVICECFG_ARG_CHECK(szService, "((void *)0) != szService");
    const InfoType* info = FindType(type);
    SERVICECFG_ARG_CHECK(info, "type is a service information type");
    JsonPtr layer(ARDOServiceCfgLayerObjectGet(szService, info->layer));
    if (!layer) {
        LOG_E("Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        ALIBC_ERR(ALIBC_ERR_FORMAT);
        return -1;
    }
    json_object* container = layer.get();
    if (info->parent) {
        json_object* parent = nullptr;
        if (!json_object_object_get_ex(layer.get(), info->parent, &parent) ||
            !json_object_is_type(parent, json_type_object)) {
            // Adding under an existing key replaces its value, so a parent of the wrong type gives
            // way to this empty object. The add takes ownership only on success; until then fresh
            // still frees it.
            JsonPtr fresh(json_object_new_object());
            if (!fresh || json_object_object_add(layer.get(), info->parent, fresh.get()) != 0) {
                ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
            parent = fresh.release();   // owned by the layer object now
        }
        container = parent;
    }
    // Deleting first lets an empty list end as an absent key rather than [];
    // ARDOServiceCfgValidate rejects an empty volume array, for instance.
    json_object_object_del(container, info->key);
    if (pList && pList->nItem > 0) {
        json_object* array = json_object_new_array();
        if (!array) {
            ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        for (int i = 0; i < pList->nItem; ++i)
            json_object_array_add(array, json_object_new_string(ALIBCSzListGet(pList, i)));
        json_object_object_add(container, info->key, array);
    }
    return ARDOServiceCfgRootObjectSet(szService, layer.get(), info->layer);
}
