/*
 * Reads the volume table into a linked list of heap rows, with the caller's filter ruling on each
 * parsed row. Text is joined into whole lines, split into six fields and stored in a zeroed row. A
 * malformed line costs only itself, while an unreadable table or a filter's abort fails the call
 * and leaves *ppRows unassigned. The caller owns the resulting list and releases it with
 * ARDOVolumeTableFree.
 */
#include "storage/volume_tab.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/str_util.h"
#include "corelib/sz_list.h"

namespace {
constexpr char kUnit[] = "volume_tab";
constexpr char kVolumeTab[] = "/run/ardostorage/volumetab";

int LocationOf(const char* text) {
    if (strcmp(text, "loc-internal") == 0)
        return ARDO_VOL_LOC_INTERNAL;
    if (strcmp(text, "loc-usb") == 0)
        return ARDO_VOL_LOC_USB;
    if (strcmp(text, "loc-esata") == 0)
        return ARDO_VOL_LOC_ESATA;
    if (strcmp(text, "loc-eunit") == 0)
        return ARDO_VOL_LOC_EUNIT;
    // As a bit mask -1 would match every location, so ParseRow refuses the row before a filter can
    // see it.
    return -1;
}

int ContainerOf(const char* text) {
    if (strcmp(text, "cnr-cross") == 0)
        return ARDO_VOL_CNR_CROSS;
    if (strcmp(text, "cnr-internal") == 0)
        return ARDO_VOL_CNR_INTERNAL;
    if (strcmp(text, "cnr-eunit") == 0)
        return ARDO_VOL_CNR_EUNIT;
    // An unknown container type is no error, unlike an unknown location.
    return ARDO_VOL_CNR_OTHER;
}

// Fills a row from the six fields; false when the location is unknown.
bool ParseRow(const SzList* fields, VOL_TAB_ROW* row) {
    snprintf(row->szDevPath, sizeof row->szDevPath, "%s", ALIBCSzListGet(fields, 0));
    snprintf(row->szMountPoint, sizeof row->szMountPoint, "%s", ALIBCSzListGet(fields, 1));
    const char* status = ALIBCSzListGet(fields, 2);
    // Any word other than these two counts as normal.
    row->status = strcmp(status, "crashed") == 0       ? ARDO_VOL_STATUS_CRASHED
                  : strcmp(status, "not_support") == 0 ? ARDO_VOL_STATUS_NOT_SUPPORT
                                                       : ARDO_VOL_STATUS_NORMAL;
    row->task = strcmp(ALIBCSzListGet(fields, 3), "building") == 0 ? ARDO_VOL_TASK_BUILDING : ARDO_VOL_TASK_NONE;
    const char* location = ALIBCSzListGet(fields, 4);
    row->location = LocationOf(location);
    row->containerType = ContainerOf(ALIBCSzListGet(fields, 5));
    // The error code is recorded even though the reader merely skips the line and may still return
    // 0; ARDOMountVolInfoEnum clears it on success.
    if (row->location < 0) {
        LOG_D("Invalid location [%s] in volumetab column", location);
        ALIBC_ERR(ARDO_ERR_VOLUME_TABLE);
        return false;
    }
    return true;
}

}  // namespace

int ARDOVolumeTableEnum(VOL_TAB_ROW** ppRows, VOL_TAB_FILTER pfnFilter, void* pUser) {
    if (!ppRows) {
        LOG_D("Bad parameters");
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!ALIBCFileIsRegFile(kVolumeTab))
        return 0;   // no table, no volumes
    UniqueSzList lines(ALIBCSzListAlloc(0));
    // A failed allocation leaves raw null, which skips the read and is reported like an unreadable
    // table.
    SzList* raw = lines.release();
    int read = raw ? ALIBCFileReadLines(kVolumeTab, &raw) : -1;
    lines.reset(raw);
    if (read < 0) {
        LOG_D("Fail to open [%s]", kVolumeTab);
        return -1;
    }
    VOL_TAB_ROW* head = nullptr;
    bool stop = false;
    for (int i = 0; i < lines->nItem && !stop; ++i) {
        // A line longer than a read arrives in pieces: only the whole line is
        // a row, never the tail of one.
        std::string whole(ALIBCSzListGet(lines.get(), i));
        // Pieces are joined until one ends in a newline. The bound on i lets the file's last line
        // lack its newline, and advancing i keeps the outer loop from reading the pieces again.
        while ((whole.empty() || whole.back() != '\n') && i + 1 < lines->nItem)
            whole += ALIBCSzListGet(lines.get(), ++i);
        const char* line = whole.c_str();
        std::string shown(line);   // the line as logged, without its newline
        while (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        UniqueSzList fields(ALIBCSzListAlloc(0));
        SzList* f = fields.release();
        // Treating the newline as a separator keeps it out of the sixth field, which ContainerOf
        // compares whole.
        int n = f ? ALIBCStrTok(line, " \t\n", &f) : -1;
        fields.reset(f);
        if (n != 6) {
            LOG_D("Wrong volume table row format [%s]", shown.c_str());
            continue;
        }
        auto* row = static_cast<VOL_TAB_ROW*>(calloc(1, sizeof(VOL_TAB_ROW)));
        if (!row) {
            LOG_D("calloc failed. %m");
            continue;
        }
        if (!ParseRow(fields.get(), row)) {
            LOG_D("Fail to parse volume table column from [%s]", shown.c_str());
            free(row);
            continue;
        }
        // Without a filter every parsed row is kept.
        int answer = pfnFilter ? pfnFilter(row, pUser) : ARDO_VOL_TAB_KEEP;
        if (answer == ARDO_VOL_TAB_DROP) {
            free(row);
            continue;
        }
        if (answer == ARDO_VOL_TAB_ABORT) {
            // The current row is not linked yet, so it needs its own free besides that of the
            // list.
            free(row);
            ARDOVolumeTableFree(head);
            return -1;
        }
        // Prepending puts the newest row first: lines A, B, C become C, B, A.
        row->pNext = head;
        head = row;
        // The flag is set after linking, so the row that stops the reading is still part of the
        // result.
        stop = answer == ARDO_VOL_TAB_STOP;
    }
    *ppRows = head;
    return 0;
}

void ARDOVolumeTableFree(VOL_TAB_ROW* pRows) {
    while (pRows) {
        VOL_TAB_ROW* next = pRows->pNext;
        free(pRows);
        pRows = next;
    }
}
