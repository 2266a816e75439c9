// The service configuration store: one JSON object per service and layer.
//
//   default  (0) "/usr/ardo/etc/ardoservice.d/<service>.cfg"       absent: no such service
//   override (1) "/usr/ardo/etc/ardoservice.override/<service>.cfg" absent: empty object
//   runtime  (2) "/run/ardoservice/service/<service>.cfg"           absent: empty object
//
// The merged view of a service is its default object with every top-level key
// of the override object, then of the runtime object, replacing the key of
// the same name (nested objects are replaced whole). Default files must pass
// ARDOServiceCfgValidate; a malformed override or runtime object is deleted
// when read. Writes replace a file atomically by rename.
//
// Failures return -1 (or null) with the error state set: ALIBC_ERR_BAD_PARAMETER
// for bad arguments, ALIBC_ERR_FORMAT for JSON of the wrong shape.
#pragma once

#include <json-c/json.h>

#include "corelib/sz_list.h"

enum {
    ARDO_SERVICE_CFG_LAYER_DEFAULT = 0,
    ARDO_SERVICE_CFG_LAYER_OVERRIDE = 1,
    ARDO_SERVICE_CFG_LAYER_RUNTIME = 2,
};

// Service information types: each names a list of strings stored as a JSON
// array under a key (inside a parent object for some), and the layer it is
// written to. A type argument must be exactly one of these.
enum {
    ARDO_SERVICE_INFO_VOLUME = 0x1,          // "required_resource"."volume", override
    ARDO_SERVICE_INFO_SHARE = 0x2,           // "required_resource"."share", override
    ARDO_SERVICE_INFO_UPSTART = 0x4,         // "init_job_map"."upstart", override
    ARDO_SERVICE_INFO_SYSV = 0x8,            // "init_job_map"."sysv", override
    ARDO_SERVICE_INFO_REQUIRED = 0x10,       // "required_ardoservice", override
    ARDO_SERVICE_INFO_CONFLICT = 0x20,       // "conflict_ardoservice", override
    ARDO_SERVICE_INFO_FIREWALL = 0x40,       // "firewall_section_map", override
    ARDO_SERVICE_INFO_CUSTOM = 0x80,         // "custom", runtime
    ARDO_SERVICE_INFO_REQUEST = 0x100,       // "request_service", override
};

// Run keys.
enum {
    ARDO_SERVICE_RUNKEY_START = 1,   // "auto_start" "yes", not paused
    ARDO_SERVICE_RUNKEY_STOP = 2,    // "auto_start" "no"
    ARDO_SERVICE_RUNKEY_PAUSE = 3,   // "auto_start" "yes" with "pause" "yes", or "pause"
};

// Path of a service's layer file into szPath. A service name must be a plain
// file name (no "/", not "." or ".."). 0 or -1.
[[nodiscard]] int ARDOServiceCfgConfigPathGet(int layer, const char* szServ, char* szPath, int cbPath);

// 0 when the file at szPath is a valid default description, else -1
// (ALIBC_ERR_NO_SUCH_FILE, ALIBC_ERR_SYSCALL, ALIBC_ERR_FORMAT).
[[nodiscard]] int ARDOServiceCfgValidate(const char* szPath);

// Pushes the full path of every valid default file. Invalid ones are moved
// into "/usr/ardo/etc/ardoservice.d/error". 0 or -1.
[[nodiscard]] int ARDOServiceCfgEnum(SzList** ppList);
// Pushes the name of every service with a valid default file. 0 or -1.
[[nodiscard]] int ARDOServiceEnum(SzList** ppList);

// One layer's object (a new reference), or null.
[[nodiscard]] json_object* ARDOServiceCfgLayerObjectGet(const char* szService, int layer);
// The merged view (a new reference), or null when the default layer fails.
[[nodiscard]] json_object* ARDOServiceCfgRootObjectGet(const char* szService);
// Writes pObj as the service's layer file. 0 or -1.
[[nodiscard]] int ARDOServiceCfgRootObjectSet(const char* szService, json_object* pObj, int layer);
// Writes pObj pretty-printed to szPath (directories made as needed, mode
// 0644), atomically. 0 or -1.
[[nodiscard]] int ARDOServiceCfgObjectWrite(const char* szPath, json_object* pObj);
// Pushes the string elements of the array pObj[szKey] that the list does not
// hold yet, in array order; an absent key or a non-array adds nothing. 0 or -1.
[[nodiscard]] int ARDOServiceCfgListGetFromArray(json_object* pObj, const char* szKey, SzList** ppList);

// 1 when the merged view's "is_package" is exactly "yes", else 0.
[[nodiscard]] int ARDOServiceIsPackage(const char* szService);
// 1 when the run key is 1 or 3, else 0 (also when it cannot be read).
[[nodiscard]] int ARDOServiceIsEnabled(const char* szService);
// 0 with the run key, or -1 (absent or unknown "auto_start" included).
[[nodiscard]] int ARDOServiceCfgRunkeyGet(const char* szService, int* pRunkey);
// 1 with the string value of szKey copied (cut to cbValue - 1), 0 when the
// key is absent, -1 when it is not a string or the service cannot be read.
[[nodiscard]] int ARDOServiceCfgStringValueGet(const char* szService, const char* szKey, char* szValue,
                                               int cbValue);
// Adds the strings of the type's list in the merged view to the caller's
// existing list, skipping non-strings and strings it holds already. 0 or -1.
[[nodiscard]] int ARDOServiceCfgConfigInfoGet(const char* szService, int type, SzList** ppList);
// Replaces the type's list in its layer with pList's items in order; an empty
// or missing list removes the key. 0 or -1.
[[nodiscard]] int ARDOServiceCfgConfigInfoSet(const char* szService, int type, const SzList* pList);
