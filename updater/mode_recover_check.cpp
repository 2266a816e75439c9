#include "updater/mode_recover_check.h"

#include <string>

#include "corelib/log.h"
#include "updater/boot_image_install.h"
#include "updater/updater_options.h"

namespace {
constexpr char kUnit[] = "updater";

// Where a full update keeps the recover patch, under the recover root.
constexpr char kRecoverPatchDir[] = "/.ardo/patch";
constexpr size_t kPathMax = 1023;
}  // namespace

int UPDTRunRecoverCheck() {
    std::string path = (std::string(g_updtOpts.szRecoverRoot) + kRecoverPatchDir).substr(0, kPathMax);
    if (ARDOBootVerifyPatch(path.c_str()) != 0) {
        LOG_E("fail to verify recover patch at %s", path.c_str());
        return -1;
    }
    return 0;
}
