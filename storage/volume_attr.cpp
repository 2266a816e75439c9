/*
 * Reduces a path to its volume root and answers two questions there: which decimal attribute is
 * stored on the root, and whether a brick entry lies in it. The brick test goes from cheap to
 * costly: the node's role from two configuration files, then the root and its location, and the
 * directory listing last. Nothing is cached, so each call sees the present state of the files.
 */
#include "storage/volume_attr.h"

#include <errno.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "corelib/conf_flags.h"
#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/sz_list.h"
#include "storage/volume_path.h"

namespace {
constexpr char kUnit[] = "volume_attr";
constexpr char kVolAttrName[] = "user.ardo.vol.attr";
constexpr char kArdoInfo[] = "/etc/ardoinfo.conf";
constexpr char kGlusterConf[] = "/var/packages/GlusterAdmin/etc/ardogluster.conf";
}  // namespace

int ARDOVolumeAttributeGet(const char* szPath, int* pAttr) {
    if (!szPath || !pAttr) {
        LOG_E("Bad Parameter.");
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VOL_ROOT root{};
    if (ARDOVolumeRootPathParse(szPath, &root) < 0)
        return -1;
    *pAttr = 1;
    // From here on *pAttr already holds 1, so the early returns of 0 hand back that default. A USB
    // root (kind 4) shares no bit with the mask 3 and leaves here.
    if (!(root.location & (ARDO_VOL_PATH_INTERNAL | ARDO_VOL_PATH_X))) {
        LOG_I("Device location[%d] of path[%s] is not internal, so it wouldn't check volume attribute on it",
              root.location, szPath);
        return 0;
    }
    char value[1024] = {};
    // One byte is held back so that value stays terminated. A value over 1023 bytes makes getxattr
    // fail, which ends in the default like a missing attribute.
    ssize_t n = getxattr(root.szRootPath, kVolAttrName, value, sizeof value - 1);
    if (n < 0) {
        if (errno != ENODATA)
            LOG_I("Failed to get xattr[%s] on path[%s], errno:[%d]", kVolAttrName, root.szRootPath, errno);
        return 0;
    }
    // The stored value ends with one terminating byte.
    if (n > 0)
        value[n - 1] = '\0';
    int attr = 0;
    // A stored "3" plus its terminator gives 3, while "abc" converts nothing and fails.
    int got = sscanf(value, "%d", &attr);
    if (got == EOF)
        return 0;   // empty: the default stands
    if (got != 1) {
        LOG_E("Failed to read formatted data from string, errno:[%d], szValue:[%s]", errno, value);
        return -1;
    }
    *pAttr = attr;
    return 0;
}

int ARDOGlusterRoleGet() {
    if (ALIBCFileCheckKeyValue(kArdoInfo, "join_naos_cms", "yes", 0) != 1)
        return 0;
    if (!ALIBCFileIsRegFile(kGlusterConf))
        return 0;
    char id[64] = {};
    int r = ALIBCFileGetKeyValue(kGlusterConf, "gluster_id", id, sizeof id, 0);
    if (r < 0)
        return -1;
    if (r == 0)
        return 0;
    char role[8] = {};
    r = ALIBCFileGetKeyValue(kGlusterConf, "role", role, sizeof role, 0);
    if (r < 0)
        return -1;
    if (r == 0)
        return 0;
    // Text without a leading number gives 0, the same answer as a role outside 1..15, such as 16.
    long value = strtol(role, nullptr, 10);
    return (value >= 1 && value <= 15) ? static_cast<int>(value) : 0;
}

int ARDOVolumeIsUsedByGlusterfs(const char* szPath) {
    if (!szPath) {
        LOG_E("Bad Parameter.");
        return -1;
    }
    int role = ARDOGlusterRoleGet();
    if (role < 0) {
        LOG_E("Failed to check storage node of glusterservice.");
        return -1;
    }
    if (!(role & ARDO_GLUSTER_ROLE_STORAGE))
        return 0;
    VOL_ROOT root{};
    if (ARDOVolumeRootPathParse(szPath, &root) < 0)
        return -1;
    // A kind X root counts only when the dual-head check agrees.
    if (!(root.location == ARDO_VOL_PATH_INTERNAL ||
          (root.location == ARDO_VOL_PATH_X && ALIBCConfSupportDualHead())))
        return 0;
    std::unique_ptr<SzList, void (*)(SzList*)> list(ALIBCSzListAlloc(0), ALIBCSzListFree);
    if (!list) {
        LOG_E("Failed to alloc list.");
        return -1;
    }
    // The listing takes the address of the pointer and may change it, so ownership is released
    // before the call and whatever comes back is owned again.
    SzList* raw = list.release();
    int count = ALIBCFileEnumDir(root.szRootPath, "@brick", &raw, ALIBC_ENUM_DIR | ALIBC_ENUM_REG);
    list.reset(raw);
    if (count < 0)
        return -1;
    return count > 0 ? 1 : 0;
}
