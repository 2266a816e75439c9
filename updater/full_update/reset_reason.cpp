// After a failed update on the one build whose upgrade machinery stops the
// package services with the reason "naos-upgrade", the reason is taken off
// again so that the services can start on the old system.
#include <cstring>
#include <memory>

#include "corelib/file_key_value.h"
#include "corelib/log.h"
#include "corelib/sz_list.h"
#include "servicecfg/service_cfg.h"
#include "updater/full_update/post_actions.h"

namespace {
constexpr char kUnit[] = "updater";
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kResetBuild[] = "7135";
constexpr char kReason[] = "naos-upgrade";
constexpr int kListSize = 1024;

// Takes the reason off one package service's "custom" list.
void ResetService(const char* szService, UniqueSzList& work) {
    if (ARDOServiceIsPackage(szService) != 1) return;
    // The list is shared by the whole enumeration; without the clearing, entries of the service
    // before could end up in this one's configuration.
    ALIBCSzListClear(work.get());
    // The getter takes the address of the pointer and may replace the list, so ownership is given
    // up for the call and taken back from whatever pointer it leaves, before ret is checked, so
    // that an error return does not leak the list.
    SzList* pWork = work.release();
    int ret = ARDOServiceCfgConfigInfoGet(szService, ARDO_SERVICE_INFO_CUSTOM, &pWork);
    work.reset(pWork);
    if (ret < 0) {
        LOG_E("Failed to get info of %s " ALIBC_ERR_FMT, szService, ALIBC_ERR_ARGS);
        return;
    }
    int idx = ALIBCSzListFind(work.get(), kReason);
    if (idx < 0) return;
    // The configuration is written back only after a successful removal; a service without the
    // reason has returned above and is not rewritten.
    if (ALIBCSzListRemove(work.get(), idx) == nullptr ||
        ARDOServiceCfgConfigInfoSet(szService, ARDO_SERVICE_INFO_CUSTOM, work.get()) < 0)
        LOG_E("Failed to reset %s " ALIBC_ERR_FMT, szService, ALIBC_ERR_ARGS);
}
}  // namespace

void UPDTResetServiceReason() {
    char szBuild[16] = "";
    if (ALIBCFileGetKeyValue(kVersionFile, "buildnumber", szBuild, sizeof szBuild, 0) < 0) {
        LOG_E("Failed to get build number " ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return;
    }
    // The comparison is on text, so only exactly 7135 passes; 7136, or an empty value, ends here.
    if (strcmp(szBuild, kResetBuild) != 0) {
        LOG_E("No need to reset reason for v.%s ", szBuild);
        return;
    }
    LOG_E("Start reset reason for v.%s ", szBuild);

    UniqueSzList services(ALIBCSzListAlloc(kListSize));
    UniqueSzList work(ALIBCSzListAlloc(kListSize));
    if (!services || !work) {
        LOG_E("Failed to alloc list " ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return;
    }
    SzList* pServices = services.release();
    int ret = ARDOServiceEnum(&pServices);
    services.reset(pServices);
    if (ret < 0) {
        LOG_E("Failed to enum service " ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return;
    }
    // A service that fails is logged inside ResetService and the loop goes on with the next one.
    for (int i = 0; i < services->nItem; ++i) {
        const char* szService = ALIBCSzListGet(services.get(), i);
        if (szService == nullptr || *szService == '\0') continue;
        ResetService(szService, work);
    }
}
