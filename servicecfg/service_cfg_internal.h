// Pieces shared by the units of the service configuration store.
#pragma once

#include <json-c/json.h>

#include <memory>

// An owned JSON reference.
struct JsonPut {
    void operator()(json_object* p) const { json_object_put(p); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

namespace servicecfg_detail {

// The first JSON value of the regular file at szPath (text after it is
// ignored, as json-c's own file reader does). Null when it cannot be read
// (*pErrno set: ENOENT when absent) or does not parse (*pErrno 0).
json_object* ParseFile(const char* szPath, int* pErrno);

}  // namespace servicecfg_detail

// Logs a failed argument check with the condition's text and records
// ALIBC_ERR_BAD_PARAMETER (the unit's kUnit and log.h must be in scope).
#define SERVICECFG_ARG_CHECK(cond, text)                      \
    do {                                                      \
        if (!(cond)) {                                        \
            LOG_E("Invaild Argument (%s)=[%d]\n", text, 0);   \
            ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);               \
            return -1;                                        \
        }                                                     \
    } while (0)
