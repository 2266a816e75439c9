/*
 * Checks the structure of a service configuration file against a fixed table.
 * ARDOServiceCfgValidate parses the file, insists on an object at the root and passes it to
 * FollowsRules, which walks kRules. Only presence, JSON type and non-empty arrays are tested: the
 * text of a string is not looked at, and keys outside the table pass unnoticed.
 */
#include <errno.h>

#include "corelib/log.h"
#include "servicecfg/service_cfg.h"
#include "servicecfg/service_cfg_internal.h"

namespace {
constexpr char kUnit[] = "service_cfg_validate";

// The required flag governs absence alone; a key that is present must have the given type even
// when it is optional.
struct Rule {
    const char* key;
    const char* parent;   // null: the root object
    json_type type;
    bool required;
};

// Checked in this order; the first violation fails the file.
const Rule kRules[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_ardoservice", nullptr, json_type_array, false},
    {"conflict_ardoservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// True when the object follows the rules; the first violation is logged.
bool FollowsRules(json_object* root) {
    // A minimal object that passes is {"auto_start": "yes", "init_job_map": {"upstart": ["a"]}};
    // the remaining rules are optional and find their key or parent absent.
    for (const Rule& r : kRules) {
        json_object* container = root;
        if (r.parent) {
            json_object* parent = nullptr;
            if (!json_object_object_get_ex(root, r.parent, &parent)) {
                if (!r.required)
                    continue;
                LOG_E("required object [%s] is not exist", r.parent);
                return false;
            }
            // Optional rules get this far too: a required_resource that is a string fails at the
            // volume rule.
            if (!json_object_is_type(parent, json_type_object)) {
                LOG_E("[%s] is not a json type object", r.parent);
                return false;
            }
            container = parent;
        }
        json_object* value = nullptr;
        if (!json_object_object_get_ex(container, r.key, &value)) {
            if (!r.required)
                continue;
            LOG_E("required key [%s] not exist", r.key);
            return false;
        }
        // An explicit JSON null counts as present above and fails here, even for an optional key.
        if (!json_object_is_type(value, r.type)) {
            LOG_E("[%s] json type is not correct", r.key);
            return false;
        }
        // Elements are not inspected, so [1] passes while [] fails; an optional list with nothing
        // in it has to be left out.
        if (r.type == json_type_array && json_object_array_length(value) == 0) {
            LOG_E("[%s] json array is empty", r.key);
            return false;
        }
    }
    return true;
}

}  // namespace

int ARDOServiceCfgValidate(const char* szPath) {
    if (!szPath) {
        LOG_E("Bad Parameters.");
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int err = 0;
    JsonPtr root(servicecfg_detail::ParseFile(szPath, &err));
    // A null root has two causes, and err tells them apart: nonzero for a file that cannot be
    // read, 0 for text that does not parse.
    if (!root && err != 0) {
        ALIBC_ERR(err == ENOENT ? ALIBC_ERR_NO_SUCH_FILE : ALIBC_ERR_SYSCALL);
        return -1;
    }
    if (!root) {
        LOG_E("[%s] is not a json format file.", szPath);
        ALIBC_ERR(ALIBC_ERR_FORMAT);
        return -1;
    }
    // The type test runs first so that FollowsRules receives an object. It is repeated below just
    // to log that cause, since FollowsRules logs its own.
    if (!json_object_is_type(root.get(), json_type_object) || !FollowsRules(root.get())) {
        if (!json_object_is_type(root.get(), json_type_object))
            LOG_E("[%s] is not a json type object", szPath);
        LOG_E("[%s] CheckFromat failed", szPath);
        ALIBC_ERR(ALIBC_ERR_FORMAT);
        return -1;
    }
    return 0;
}
