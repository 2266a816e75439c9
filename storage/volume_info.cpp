/*
 * Turns rows of the volume table into VOL_INFO nodes and adds live file-system figures. Rows are
 * filtered by location while the table is read, then by brick and attribute, and are then copied
 * field by field. The inside volumes are sorted by number and the external ones follow unsorted. A
 * node holds no pointer into a row, so the two lists are freed separately: the rows here, the
 * nodes by the caller through ARDOVolInfoListFree.
 */
#include "storage/volume_info.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corelib/log.h"
#include "storage/fs_info.h"
#include "storage/volume_attr.h"
#include "storage/volume_path.h"

namespace {
constexpr char kUnit[] = "volume_info";

constexpr int kInsideMask = ARDO_VOL_LOC_INTERNAL | ARDO_VOL_LOC_EUNIT;
constexpr int kOutsideMask = ARDO_VOL_LOC_USB | ARDO_VOL_LOC_ESATA;

// Row filter: keeps the rows whose location shares a bit with the mask.
int KeepLocations(const VOL_TAB_ROW* pRow, void* pUser) {
    int mask = *static_cast<int*>(pUser);
    return (pRow->location & mask) ? ARDO_VOL_TAB_KEEP : ARDO_VOL_TAB_DROP;
}

// Whether a row's volume goes into the list.
bool Accepted(const VOL_TAB_ROW* row, int options) {
    // External rows pass before either check below, so the options have no effect on them.
    if (row->location & kOutsideMask)
        return true;
    // Only a definite 1 drops the row. A brick check that fails with -1 lets it go on to the
    // attribute test.
    if (ARDOVolumeIsUsedByGlusterfs(row->szMountPoint) == 1 && !(options & ARDO_VOL_OPT_WITH_GLUSTER_BRICK))
        return false;
    int attr = 1;
    if (ARDOVolumeAttributeGet(row->szMountPoint, &attr) < 0) {
        LOG_E("Failed to get volume attribute over [%s]", row->szMountPoint);
        return false;
    }
    // The default attribute 1 lacks bit 2 and is listed; 2 or 3 needs the hidden option.
    return !(attr & ARDO_VOL_ATTR_HIDDEN) || (options & ARDO_VOL_OPT_WITH_HIDDEN);
}

// Copies src cut to the size of dst less one.
void CopyCut(char* dst, size_t cb, const char* src) {
    size_t n = strnlen(src, cb - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void Fill(VOL_INFO* node, const VOL_TAB_ROW* row, int number, int kind) {
    node->volNumber = number;
    node->pathKind = kind;
    node->containerType = row->containerType;
    // The row's fields hold 128 bytes and the node's 32, so a path of 40 characters keeps its
    // first 31.
    CopyCut(node->szDevPath, sizeof node->szDevPath, row->szDevPath);
    CopyCut(node->szMountPoint, sizeof node->szMountPoint, row->szMountPoint);
    FS_INFO* info = nullptr;
    // The row's mount point is asked, since the node's copy may have been cut.
    if (FSInfoGet(row->szMountPoint, &info) < 0)
        LOG_E("Failed to get file system information: %s", row->szMountPoint);
    // The pointer decides, not the return value: without info the node still joins the list,
    // marked as not mounted.
    if (info) {
        node->isMounted = 1;
        node->availBytes = info->availBytes;
        node->totalBytes = info->totalBytes;
        node->fsType = info->fsType;
        // A crashed volume is reported as not writable even when it is mounted read-write.
        node->isWritable =
            (row->status == ARDO_VOL_STATUS_CRASHED || info->accessMode == ARDO_FS_ACCESS_RO) ? 0 : 1;
        FSInfoFree(info);
    } else {
        node->isMounted = 0;
        node->availBytes = 0;
        node->totalBytes = 0;
        node->isWritable = 0;
        node->fsType = -1;
    }
}

}  // namespace

// Nodes gather on a private list until all rows are done, so a failure can free them and leave
// *ppList as it was. Prepending undoes the reversed order of ARDOVolumeTableEnum: file lines A, B,
// C arrive as C, B, A and leave as A, B, C. With onlyFirst the node kept is therefore the last
// accepted line of the file.
int ARDOVolInfoListBuild(VOL_INFO** ppList, const VOL_TAB_ROW* pRows, int onlyFirst, int options) {
    if (!ppList) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VOL_INFO* made = nullptr;   // this call's nodes, newest first
    for (const VOL_TAB_ROW* row = pRows; row; row = row->pNext) {
        auto* node = static_cast<VOL_INFO*>(calloc(1, sizeof(VOL_INFO)));
        if (!node) {
            LOG_E("Fail to allocate. errno=%m");
            ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
            ARDOVolInfoListFree(made);
            return -1;
        }
        if (!Accepted(row, options)) {
            free(node);
            continue;
        }
        int number = 0, kind = 0;
        if (ARDOVolumePathParse(row->szMountPoint, &number, &kind) < 1) {
            LOG_E("Failed to parse volume path: %s", row->szMountPoint);
            free(node);
            ARDOVolInfoListFree(made);
            return -1;
        }
        Fill(node, row, number, kind);
        node->pNext = made;
        made = node;
        if (onlyFirst)
            break;
    }
    // For an empty list tail is ppList itself, so the same assignment sets the head or extends the
    // end.
    VOL_INFO** tail = ppList;
    while (*tail)
        tail = &(*tail)->pNext;
    *tail = made;
    return 0;
}

VOL_INFO* ARDOVolInfoListSort(VOL_INFO* pList) {
    std::vector<VOL_INFO*> nodes;
    for (VOL_INFO* n = pList; n; n = n->pNext)
        nodes.push_back(n);
    // The sort is stable because numbers can repeat: "/volume1" and "/volumeX1" both have number 1
    // and keep their order.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const VOL_INFO* a, const VOL_INFO* b) { return a->volNumber < b->volNumber; });
    VOL_INFO* head = nullptr;
    // Relinking from the back gives the last node a null pNext and needs no special case for an
    // empty list.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        (*it)->pNext = head;
        head = *it;
    }
    return head;
}

void ARDOVolInfoListFree(VOL_INFO* pList) {
    while (pList) {
        VOL_INFO* next = pList->pNext;
        free(pList);
        pList = next;
    }
}

VOL_INFO* ARDOMountVolInfoEnum(int onlyFirst, int options) {
    int mask = kInsideMask;
    VOL_TAB_ROW* rows = nullptr;
    VOL_INFO* list = nullptr;
    if (ARDOVolumeTableEnum(&rows, KeepLocations, &mask) < 0) {
        LOG_E("Fail to enum volume table");
        ALIBC_ERR(ARDO_ERR_VOLUME_TABLE);
    } else if (ARDOVolInfoListBuild(&list, rows, onlyFirst, options) < 0) {
        LOG_E("Fail to get vol info list by vol tab list");
        ALIBC_ERR(ARDO_ERR_VOLUME_INFO);
    } else {
        list = ARDOVolInfoListSort(list);
        ALIBC_ERR(0);   // success clears the error state
    }
    // After a failed enumeration rows is still null, and freeing null does nothing.
    ARDOVolumeTableFree(rows);
    return list;
}

// Either inside bit brings both inside kinds, because ARDOMountVolInfoEnum filters with the whole
// mask 3, while the outside bits are applied exactly. So 5 gives the internal and expansion unit
// volumes, then USB but no eSATA. If the external part fails, the inside part is still returned.
VOL_INFO* ARDOMountVolAllEnum(int onlyFirst, int locationBits, int options) {
    if (locationBits == 0)
        locationBits = ARDO_VOL_LOC_INTERNAL;
    VOL_INFO* list = nullptr;
    if (locationBits & kInsideMask)
        list = ARDOMountVolInfoEnum(onlyFirst, options);
    if (locationBits & kOutsideMask) {
        int mask = locationBits & kOutsideMask;
        VOL_TAB_ROW* rows = nullptr;
        if (ARDOVolumeTableEnum(&rows, KeepLocations, &mask) < 0) {
            LOG_E("Fail to enum volume table");
            LOG_E("Fail to enum external volume");
        } else if (ARDOVolInfoListBuild(&list, rows, onlyFirst, 0) < 0) {
            LOG_E("Fail to get vol info list by vol tab list");
            LOG_E("Fail to enum external volume");
        }
        ARDOVolumeTableFree(rows);
    }
    return list;
}
