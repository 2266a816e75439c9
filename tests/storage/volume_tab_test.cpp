/*
 * Checks how a volume table file turns into a linked list of rows: which lines count, how a filter
 * callback steers the walk, and what happens when the table is absent or a field or line is too
 * long. The tests write tables into an appliance of their own, then run the library calls in a
 * forked process inside it, whose exit status is the verdict. Log lines are looked at afterwards
 * from the test's side. New rows go to the front, so expected lists run from the last table line
 * to the first.
 */
#include "storage/volume_tab.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corelib/error_log_set.h"
#include "storage/volume_info.h"
#include "support/appliance.h"
#include "support/inside_check.h"

namespace {

// Mount points of a row list, in list order.
std::string MountPoints(const VOL_TAB_ROW* rows) {
    // A null list gives an empty string. The semicolon after every entry makes a missing or extra
    // row change the result.
    std::string s;
    for (; rows; rows = rows->pNext)
        s += std::string(rows->szMountPoint) + ";";
    return s;
}

// Four lines give rows. The others have five fields, seven fields, an unknown location or nothing
// at all. The USB line adds a leading tab, runs of blanks and an unknown container word, and the
// last line has no newline.
const char kTable[] =
    "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
    "/dev/a /volume3 crashed building loc-eunit cnr-eunit\n"
    "five fields only here x\n"
    "/dev/b /volume4 a b loc-internal cnr-cross extra\n"
    "/dev/c /volume5 normal none loc-moon cnr-internal\n"
    "\t/dev/sdq1   /volumeUSB1/usbshare  not_support none loc-usb  weird\n"
    "\n"
    "/dev/d /volumeSATA1/satashare normal none loc-esata cnr-cross";

TEST(VolumeTable, ParsesRowsAndSkipsBadLines) {
    appliance::Appliance app;
    app.WriteFile("/run/ardostorage/volumetab", kTable);
    auto r = app.RunFn([] {
        // Clears the error first, so that check 3 sees what this walk left behind: a skipped line
        // sets an error although the call still returns 0.
        ALIBCErrSet(0, nullptr, 0);
        VOL_TAB_ROW* rows = nullptr;
        CHECK_OR(1, ARDOVolumeTableEnum(&rows, nullptr, nullptr) == 0);
        CHECK_OR(2, MountPoints(rows) == "/volumeSATA1/satashare;/volumeUSB1/usbshare;/volume3;/volume1;");
        CHECK_OR(3, ALIBCErrGet() == ARDO_ERR_VOLUME_TABLE);   // left by the bad location
        const VOL_TAB_ROW* sata = rows;
        const VOL_TAB_ROW* usb = sata->pNext;
        const VOL_TAB_ROW* v3 = usb->pNext;
        const VOL_TAB_ROW* v1 = v3->pNext;
        CHECK_OR(4, std::string(v1->szDevPath) == "/dev/vg1/volume_1" && v1->status == ARDO_VOL_STATUS_NORMAL &&
                        v1->task == ARDO_VOL_TASK_NONE && v1->location == ARDO_VOL_LOC_INTERNAL &&
                        v1->containerType == ARDO_VOL_CNR_INTERNAL);
        CHECK_OR(5, v3->status == ARDO_VOL_STATUS_CRASHED && v3->task == ARDO_VOL_TASK_BUILDING &&
                        v3->location == ARDO_VOL_LOC_EUNIT && v3->containerType == ARDO_VOL_CNR_EUNIT);
        CHECK_OR(6, std::string(usb->szDevPath) == "/dev/sdq1" && usb->status == ARDO_VOL_STATUS_NOT_SUPPORT &&
                        usb->location == ARDO_VOL_LOC_USB && usb->containerType == ARDO_VOL_CNR_OTHER);
        CHECK_OR(7, sata->location == ARDO_VOL_LOC_ESATA && sata->containerType == ARDO_VOL_CNR_CROSS);
        ARDOVolumeTableFree(rows);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    bool wrongFormat = false, invalid = false;
    for (const auto& line : app.Syslog()) {
        // The logged text quotes the bad line without its newline. The priority is the number that
        // syslog puts in angle brackets before a message.
        if (line.message.find("Wrong volume table row format [five fields only here x]") != std::string::npos)
            wrongFormat = line.priority == 15;
        if (line.message.find("Invalid location [loc-moon] in volumetab column") != std::string::npos)
            invalid = line.priority == 15;
    }
    EXPECT_TRUE(wrongFormat);
    EXPECT_TRUE(invalid);
}

TEST(VolumeTable, FilterAnswers) {
    appliance::Appliance app;
    app.WriteFile("/run/ardostorage/volumetab", kTable);
    auto r = app.RunFn([] {
        // Stopping at /volume3 reads no further line: the USB row is never seen.
        auto dropUsbStopAt3 = [](const VOL_TAB_ROW* row, void* calls) -> int {
            ++*static_cast<int*>(calls);
            if (row->location == ARDO_VOL_LOC_USB)
                return ARDO_VOL_TAB_DROP;
            return std::string(row->szMountPoint) == "/volume3" ? ARDO_VOL_TAB_STOP : ARDO_VOL_TAB_KEEP;
        };
        int calls = 0;
        VOL_TAB_ROW* rows = nullptr;
        // /volume1 is kept on call one and /volume3 on call two: STOP keeps the row it is given
        // and ends the walk with success.
        CHECK_OR(1, ARDOVolumeTableEnum(&rows, dropUsbStopAt3, &calls) == 0);
        CHECK_OR(2, MountPoints(rows) == "/volume3;/volume1;" && calls == 2);
        ARDOVolumeTableFree(rows);

        auto dropUsb = [](const VOL_TAB_ROW* row, void*) -> int {
            return row->location == ARDO_VOL_LOC_USB ? ARDO_VOL_TAB_DROP : ARDO_VOL_TAB_KEEP;
        };
        rows = nullptr;
        CHECK_OR(3, ARDOVolumeTableEnum(&rows, dropUsb, nullptr) == 0);
        CHECK_OR(4, MountPoints(rows) == "/volumeSATA1/satashare;/volume3;/volume1;");
        ARDOVolumeTableFree(rows);

        auto abortOnUsb = [](const VOL_TAB_ROW* row, void*) -> int {
            return row->location == ARDO_VOL_LOC_USB ? ARDO_VOL_TAB_ABORT : ARDO_VOL_TAB_KEEP;
        };
        // The pointer value 8 is a mark that is compared and never followed. Two rows were already
        // accepted when the USB row aborts, yet the caller's pointer must stay as it was.
        VOL_TAB_ROW* untouched = reinterpret_cast<VOL_TAB_ROW*>(8);
        CHECK_OR(5, ARDOVolumeTableEnum(&untouched, abortOnUsb, nullptr) == -1);
        CHECK_OR(6, untouched == reinterpret_cast<VOL_TAB_ROW*>(8));

        ALIBCErrSet(0, nullptr, 0);
        CHECK_OR(7, ARDOVolumeTableEnum(nullptr, nullptr, nullptr) == -1);
        CHECK_OR(8, ALIBCErrGet() == ALIBC_ERR_BAD_PARAMETER);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(VolumeTable, NoTableMeansNoVolumesAndLongFieldsAreCut) {
    appliance::Appliance app;
    auto r = app.RunFn([] {
        // An absent table is success, and the mark shows that the out pointer is not even set to
        // null, so callers have to initialise it.
        VOL_TAB_ROW* rows = reinterpret_cast<VOL_TAB_ROW*>(8);
        CHECK_OR(1, ARDOVolumeTableEnum(&rows, nullptr, nullptr) == 0);
        CHECK_OR(2, rows == reinterpret_cast<VOL_TAB_ROW*>(8));
        CHECK_OR(3, ARDOMountVolAllEnum(0, 0xF, 0) == nullptr);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;

    std::string longDev = "/dev/" + std::string(300, 'd');
    app.WriteFile("/run/ardostorage/volumetab", longDev + " /volume1 normal none loc-internal cnr-internal\n");
    r = app.RunFn([] {
        VOL_TAB_ROW* rows = nullptr;
        CHECK_OR(1, ARDOVolumeTableEnum(&rows, nullptr, nullptr) == 0 && rows && !rows->pNext);
        // 305 characters go in and 127 come out: the five of "/dev/" and 122 of the 300 d's. The
        // row itself is kept.
        CHECK_OR(2, std::string(rows->szDevPath) == "/dev/" + std::string(122, 'd'));
        ARDOVolumeTableFree(rows);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;

    // A line longer than one read is one line: its tail, six fields with a
    // known location, is no row of its own.
    std::string longLine = "/dev/e /volume6 normal none loc-nowhere cnr-cross" + std::string(1100, ' ') +
                           "/dev/f /volume7 normal none loc-internal cnr-cross\n";
    // The padding puts /dev/f at offset 1149 of the first line. Parsing picks up again after the
    // next newline, so /volume8 is still found.
    app.WriteFile("/run/ardostorage/volumetab", longLine + "/dev/g /volume8 normal none loc-usb cnr-other\n");
    r = app.RunFn([] {
        VOL_TAB_ROW* rows = nullptr;
        CHECK_OR(1, ARDOVolumeTableEnum(&rows, nullptr, nullptr) == 0);
        CHECK_OR(2, MountPoints(rows) == "/volume8;");
        ARDOVolumeTableFree(rows);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
