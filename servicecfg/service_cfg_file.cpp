/*
 * Turns a service name and layer into a path and moves JSON objects between memory and that file.
 * A read builds the path, parses the file and checks the object's shape; the merged view repeats
 * this per layer and copies the later layers' keys over the default ones. A write builds the same
 * path, creates its directory and replaces the file through FileRewrite. Objects returned to
 * callers carry a reference that the caller must release.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "corelib/file_rewrite.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/unique_fd.h"
#include "servicecfg/service_cfg.h"
#include "servicecfg/service_cfg_internal.h"
#include "storage/fs_mkdir.h"

namespace {
constexpr char kUnit[] = "service_cfg_file";
constexpr int kPathMax = 4095;

// The directory of a layer's description files ("<dir>/<service>.cfg").
const char* LayerDir(int layer) {
    switch (layer) {
    case ARDO_SERVICE_CFG_LAYER_DEFAULT: return "/usr/ardo/etc/ardoservice.d";
    case ARDO_SERVICE_CFG_LAYER_OVERRIDE: return "/usr/ardo/etc/ardoservice.override";
    case ARDO_SERVICE_CFG_LAYER_RUNTIME: return "/run/ardoservice/service";
    default: return nullptr;
    }
}

// A service name names one file inside a layer directory.
bool PlainName(const char* szServ) {
    // An empty name would give "<dir>/.cfg", and a slash would let the name reach another
    // directory. The pointer is dereferenced at once, so null has to be ruled out beforehand.
    return *szServ && !strchr(szServ, '/') && strcmp(szServ, ".") != 0 && strcmp(szServ, "..") != 0;
}

}  // namespace

namespace servicecfg_detail {

// A null result has two meanings: with *pErrno nonzero the file could not be opened or read, with
// 0 its content gave no object. ARDOServiceCfgLayerObjectGet depends on the difference, so a new
// failure path for reading must set *pErrno.
json_object* ParseFile(const char* szPath, int* pErrno) {
    *pErrno = 0;
    // Not blocking on a FIFO at the path; anything but a regular file has no
    // content to read.
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        *pErrno = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) < 0) {
        *pErrno = errno;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *pErrno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.Get(), buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *pErrno = errno;
            return nullptr;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    fd.Reset();
    // The first JSON value of the whole text, whatever follows it: what the
    // rest of the system's readers (json_object_from_file) take from the same
    // file, so that a file they accept is neither moved aside nor emptied here.
    json_tokener* tok = json_tokener_new();
    if (!tok)
        return nullptr;
    // An incomplete text returns null, and so does the JSON literal null; the caller cannot tell
    // them apart.
    json_object* obj = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    if (obj && json_tokener_get_error(tok) != json_tokener_success) {
        json_object_put(obj);
        obj = nullptr;
    }
    json_tokener_free(tok);
    return obj;
}

}  // namespace servicecfg_detail

int ARDOServiceCfgConfigPathGet(int layer, const char* szServ, char* szPath, int cbPath) {
    SERVICECFG_ARG_CHECK(szServ, "((void *)0) != szServ");
    SERVICECFG_ARG_CHECK(szPath, "((void *)0) != szPath");
    SERVICECFG_ARG_CHECK(cbPath > 0, "0 < cbPath");
    SERVICECFG_ARG_CHECK(LayerDir(layer), "layer is valid");
    SERVICECFG_ARG_CHECK(PlainName(szServ), "szServ is a plain name");
    int n = snprintf(szPath, static_cast<size_t>(cbPath), "%s/%s.cfg", LayerDir(layer), szServ);
    // n excludes the terminator: "/run/ardoservice/service/a.cfg" has 30 characters and needs
    // cbPath of at least 31.
    if (n < 0 || n >= cbPath) {
        ALIBC_ERR(ALIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}

json_object* ARDOServiceCfgLayerObjectGet(const char* szService, int layer) {
    char path[kPathMax];
    if (!szService || ARDOServiceCfgConfigPathGet(layer, szService, path, sizeof path) < 0) {
        LOG_E("Fail to get config for service [%s]", szService ? szService : "(null)");
        return nullptr;
    }
    const bool isDefault = layer == ARDO_SERVICE_CFG_LAYER_DEFAULT;
    if (isDefault && !ALIBCFileIsRegFile(path)) {
        LOG_E("service config for service [%s] is not exist", szService);
        ALIBC_ERR(ALIBC_ERR_NO_SUCH_FILE);
        return nullptr;
    }
    int err = 0;
    JsonPtr obj(servicecfg_detail::ParseFile(path, &err));
    if (!obj && err != 0 && err != ENOENT) {
        // A file that is there but cannot be read is not taken as empty: a
        // set would otherwise replace it without its keys.
        errno = err;
        // %m prints errno, which is set again from err because closing the descriptor may have
        // changed it since the failure.
        LOG_E("Failed to read service config [%s] (%m)", path);
        ALIBC_ERR(ALIBC_ERR_SYSCALL);
        return nullptr;
    }
    // Reached when the file is missing or its content gave no object. Either way the layer counts
    // as an empty object, which for the default layer must still pass the validation below.
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            LOG_E("Failed to create json object for service [%s]", szService);
            ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    if (isDefault) {
        if (!json_object_is_type(obj.get(), json_type_object)) {
            LOG_E("Incorrect object format on service [%s]", szService);
            ALIBC_ERR(ALIBC_ERR_FORMAT);
            return nullptr;
        }
        // Validation takes the path, so it works from the file and not from the object parsed
        // above.
        if (ARDOServiceCfgValidate(path) < 0) {
            LOG_E("Failed to validate service file [%s]", path);
            return nullptr;
        }
    } else if (!json_object_is_type(obj.get(), json_type_object)) {
        // This is for content that parses but is no object, such as [1]. The call fails and the
        // file is removed, so the next read finds nothing there and returns an empty object.
        LOG_E("Incorrect object format on service [%s] type [%d] config, remove file [%s]", szService, layer, path);
        unlink(path);
        ALIBC_ERR(ALIBC_ERR_FORMAT);
        return nullptr;
    }
    return obj.release();
}

json_object* ARDOServiceCfgRootObjectGet(const char* szService) {
    JsonPtr root(ARDOServiceCfgLayerObjectGet(szService, ARDO_SERVICE_CFG_LAYER_DEFAULT));
    if (!root)
        return nullptr;
    for (int layer : {ARDO_SERVICE_CFG_LAYER_OVERRIDE, ARDO_SERVICE_CFG_LAYER_RUNTIME}) {
        JsonPtr over(ARDOServiceCfgLayerObjectGet(szService, layer));
        // A failing override or runtime layer is left out and the merge goes on, so a non-null
        // result does not prove that every layer was read.
        if (!over)
            continue;
        json_object_object_foreach(over.get(), key, value) {
            // The add takes over one reference, and over drops its own at the end of the round, so
            // without json_object_get root would keep freed values. With {"a":1,"b":{"x":1}} as
            // default and {"b":{"y":2}} as override the result is {"a":1,"b":{"y":2}}. The runtime
            // layer comes last and therefore wins.
            json_object_object_add(root.get(), key, json_object_get(value));
        }
    }
    return root.release();
}

int ARDOServiceCfgObjectWrite(const char* szPath, json_object* pObj) {
    SERVICECFG_ARG_CHECK(szPath, "((void *)0) != szPath");
    SERVICECFG_ARG_CHECK(pObj, "((void *)0) != pObj");
    std::string dir(szPath);
    size_t slash = dir.rfind('/');
    // "a.cfg" gives ".", "/a.cfg" gives "/" and "/etc/x/a.cfg" gives "/etc/x". The root needs its
    // own case because substr(0, 0) would be empty.
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (ARDOFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) < 0) {
        LOG_E("ARDOFSMkdirP(%s) failed. " ALIBC_ERR_FMT " (%m)", dir.c_str(), ALIBC_ERR_ARGS);
        return -1;
    }
    // The text belongs to pObj and is valid only until the object is serialized again or freed, so
    // it is not released here.
    const char* text = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
    FileRewrite rw;
    if (rw.Begin(szPath, nullptr, 0644) < 0)
        return -1;   // ALIBC_ERR_OPEN recorded
    if (!text || fputs(text, rw.Stream()) < 0) {
        ALIBC_ERR(ALIBC_ERR_WRITE);
        return -1;   // the temporary file goes with rw
    }
    // Synced with mode 0644 before it is renamed over the path.
    return rw.Commit() < 0 ? -1 : 0;
}

int ARDOServiceCfgRootObjectSet(const char* szService, json_object* pObj, int layer) {
    SERVICECFG_ARG_CHECK(szService, "((void *)0) != szService");
    SERVICECFG_ARG_CHECK(pObj, "((void *)0) != pObj");
    char path[kPathMax];
    if (ARDOServiceCfgConfigPathGet(layer, szService, path, sizeof path) < 0)
        return -1;
    // The whole layer file is replaced, with no merging. To change one key, start from that
    // layer's object: writing back the merged view would copy the other layers' keys into this
    // one.
    return ARDOServiceCfgObjectWrite(path, pObj);
}
