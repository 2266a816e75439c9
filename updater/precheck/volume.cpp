// Volume space checks of the pre-update run.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "corelib/file_section.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "storage/fs_info.h"
#include "storage/volume_info.h"
#include "storage/volume_path.h"
#include "updater/precheck/checks.h"

namespace {
constexpr char kUnit[] = "updater_util";

// At or below this many free bytes a volume that holds iSCSI LUNs blocks
// the upgrade: the LUN updater of the new release needs room there.
constexpr uint64_t kIscsiMinFreeBytes = 104857600;
constexpr const char* kLunFiles[] = {"/@iSCSITrg/iscsi_lun.conf", "/@iSCSI/LUN/iscsi_lun.conf"};
constexpr int kPathSize = 1024;
constexpr size_t kMountPointMax = 31;
constexpr size_t kIscsiReasonMax = 511;
constexpr int kInternalVolumeKind = 1;

// Frees the whole chain from its head, so the loop may walk it with plain pointers and must not
// free single nodes.
struct VolListFree {
    void operator()(VOL_INFO* p) const { ARDOVolInfoListFree(p); }
};

// Lack of memory is kept apart from "no LUNs": the first ends the run, the second lets the search
// go on.
enum class LunState { kNone, kHolds, kNoMemory };

// Whether a definition file exists and defines at least one LUN section.
LunState HoldsLuns(const std::string& path) {
    UniqueSzList sections(ALIBCSzListAlloc(1024));
    if (!sections) {
        LOG_E("Failed to allocate memory for list. " ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return LunState::kNoMemory;
    }
    if (!ALIBCFileIsRegFile(path.c_str())) return LunState::kNone;
    SzList* pList = sections.release();
    int count = ALIBCFileEnumSection(path.c_str(), &pList);
    sections.reset(pList);
    // A file that cannot be enumerated counts like one without sections and does not block.
    return count > 0 ? LunState::kHolds : LunState::kNone;
}
}  // namespace

// Blocks only when both conditions meet on one volume: little free space and a LUN definition file
// with sections. The search ends at the first such volume, the only one the report names.
int UPDTCheckIscsiVolumeSpace(const char* szStrings) {
    std::unique_ptr<VOL_INFO, VolListFree> volumes(ARDOMountVolAllEnum(0, 3, 0));
    std::string found;
    for (VOL_INFO* pVol = volumes.get(); pVol && found.empty(); pVol = pVol->pNext) {
        // This limit is in bytes. Exactly 104857600 free bytes is still too little, so such a
        // volume goes on to the LUN test.
        if (ARDOFSGetFSAvailSize(pVol->szMountPoint) > kIscsiMinFreeBytes) continue;
        for (const char* szLunFile : kLunFiles) {
            char szPath[kPathSize];
            snprintf(szPath, sizeof(szPath), "%s%s", pVol->szMountPoint, szLunFile);
            LunState state = HoldsLuns(szPath);
            if (state == LunState::kNoMemory) {
                LOG_E("Failed to pass free volume space hard check for iSCSI LUN updater.");
                // Ends the run without a report, since no volume was found to be at fault.
                return UPDT_PRECHECK_STATUS;
            }
            if (state == LunState::kHolds) {
                found = pVol->szMountPoint;
                break;
            }
        }
    }
    if (found.empty()) return 0;

    LOG_E("Out of free space for iSCSI LUN updater. root path: %s", found.c_str());
    // Shortened only after the log has the full mount point.
    if (found.size() > kMountPointMax) found.resize(kMountPointMax);
    char szText[UPDT_TEXT_SIZE];
    UPDTPreCheckTextGet(szStrings, "full_volume_desc", szText, sizeof(szText));
    // For a volume at "/volume1" the reason ends in "<br>[/volume1]".
    std::string reason = std::string(szText) + "<br>[" + found + "]";
    if (reason.size() > kIscsiReasonMax) reason.resize(kIscsiReasonMax);
    UPDTPreCheckReportBlock(reason.c_str());
    LOG_E("Failed to pass free volume space hard check for iSCSI LUN updater.");
    return UPDT_PRECHECK_STATUS;
}

// Returns 0 when one internal volume has more than twice the extracted size free, or when there is
// no internal volume at all; otherwise -1. The caller turns -1 into a soft warning, not a block.
int CheckPackageSizeFullVolume(int64_t packageExtractSizeKB) {
    uint64_t needKB = 0;
    // A size of 300000 KB asks for 600000 KB. A negative size counts as 0.
    if (__builtin_mul_overflow(static_cast<uint64_t>(packageExtractSizeKB > 0 ? packageExtractSizeKB : 0), 2u, &needKB))
        needKB = UINT64_MAX;
    // Starts as a failure, so a failed allocation or enumeration also returns -1.
    int result = -1;
    int listed = 0;
    int external = 0;
    UniqueSzList mounts(ALIBCSzListAlloc(1024));
    if (mounts) {
        FS_PATH_FILTER filter = {};
        filter.szPrefix = "/volume";
        filter.flags = 1;
        SzList* pList = mounts.release();
        int rc = ARDOFSPathEnum(&filter, &pList);
        mounts.reset(pList);
        if (rc < 0) {
            LOG_E("Failed to enumerate file system path, errno=%d \n", ALIBCErrGet());
        } else {
            listed = pList->nItem;
            for (int i = 0; i < listed && result != 0; ++i) {
                const char* szMount = ALIBCSzListGet(pList, i);
                int volNumber = 0;
                int pathKind = 0;
                // A path that cannot be parsed is counted with the external ones and never tested
                // for space.
                if (ARDOVolumePathParse(szMount, &volNumber, &pathKind) < 0 || pathKind != kInternalVolumeKind) {
                    ++external;
                    continue;
                }
                // The shift turns free bytes into KB to match the need. The comparison is strict:
                // with 600000 KB needed, exactly that much free does not pass. The first volume
                // with room ends the loop.
                if (needKB < (ARDOFSGetFSAvailSize(szMount) >> 10)) result = 0;
            }
            // Equal counts mean that no internal volume was seen, and an empty list, 0 and 0,
            // falls under this too. There is then nothing to warn about.
            if (result != 0 && external == listed) result = 0;
        }
    }
    if (listed != external)
        LOG_E("[%s] Find [%d] internal volume, external volume count= [%d]", "CheckPackageSizeFullVolume", listed,
              external);
    mounts.reset();
    LOG_E("%s, err=%d", "CheckPackageSizeFullVolume", result);
    return result;
}
