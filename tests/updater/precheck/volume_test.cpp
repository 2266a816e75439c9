// Volume space checks of the pre-update run: volumes that hold iSCSI LUNs,
// and room for the patch's packages.
#include <gtest/gtest.h>

#include <string>

#include "tests/updater/precheck/fixture.h"
#include "updater/precheck/checks.h"

namespace {

using precheck_test::PreCheck;
using precheck_test::Report;

constexpr uint64_t kLimit = 104857600;
constexpr uint64_t kPage = 4096;

class IscsiSpace : public PreCheck {
protected:
    // A tmpfs volume of the given size in the volume table.
    void AddVolume(const std::string& mount, uint64_t bytes, const std::string& location = "loc-internal") {
        a.Mount("tmpfs", mount, "tmpfs", 0, "size=" + std::to_string(bytes));
        volumetab_ += "/dev/vg1/" + mount.substr(1) + " " + mount + " normal none " + location + " cnr-internal\n";
        a.WriteFile("/run/ardostorage/volumetab", volumetab_);
    }
    std::string volumetab_;
};

// Free space is measured after the definition files are written: each takes
// one page of its tmpfs.
TEST_F(IscsiSpace, LimitAndDefinitionFiles) {
    struct {
        uint64_t freeBytes;
        const char* first;    // "@iSCSITrg/iscsi_lun.conf" (null: absent)
        const char* second;   // "@iSCSI/LUN/iscsi_lun.conf"
        bool blocked;
    } cases[] = {
        {kLimit, "[lun1]\nname=a\n", nullptr, true},
        {kLimit + kPage, "[lun1]\nname=a\n", nullptr, false},
        {10 << 20, "name=a\n", "[lun2]\n", true},
        {10 << 20, "name=a\n", "name=b\n", false},
        {10 << 20, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.freeBytes) + (c.first ? c.first : "-") + (c.second ? c.second : "-"));
        volumetab_.clear();
        a.Remove("/tmp/calls");
        int files = (c.first ? 1 : 0) + (c.second ? 1 : 0);
        AddVolume("/volume2", c.freeBytes + files * kPage);
        if (c.first) a.WriteFile("/volume2/@iSCSITrg/iscsi_lun.conf", c.first);
        if (c.second) a.WriteFile("/volume2/@iSCSI/LUN/iscsi_lun.conf", c.second);
        auto r = Run();
        EXPECT_EQ(r.status, c.blocked ? 62 : 0);
        EXPECT_EQ(ReadReport(), c.blocked ? Blocked("FULL<br>[/volume2]") : Finished(""));
        if (c.blocked) {
            EXPECT_TRUE(Logged("Out of free space for iSCSI LUN updater. root path: /volume2"));
            EXPECT_TRUE(Logged("Failed to pass free volume space hard check for iSCSI LUN updater."));
            EXPECT_EQ(Calls(), "");   // later hard checks did not run
        }
        a.Umount("/volume2");
    }
}

TEST_F(IscsiSpace, FirstFullVolumeIsNamedAndUsbIsIgnored) {
    AddVolume("/volumeUSB1", 1 << 20, "loc-usb");
    a.WriteFile("/volumeUSB1/@iSCSITrg/iscsi_lun.conf", "[lun]\n");
    AddVolume("/volume3", 1 << 20, "loc-eunit");
    a.WriteFile("/volume3/@iSCSITrg/iscsi_lun.conf", "[lun]\n");
    AddVolume("/volume2", 1 << 20);
    a.WriteFile("/volume2/@iSCSITrg/iscsi_lun.conf", "[lun]\n");
    EXPECT_EQ(Run().status, 62);
    EXPECT_EQ(ReadReport(), Blocked("FULL<br>[/volume2]"));
}

// CheckPackageSizeFullVolume, in the appliance.
TEST_F(PreCheck, FullVolumeRule) {
    auto check = [&](int64_t needKB) {
        return a.RunFn([needKB] { return CheckPackageSizeFullVolume(needKB) == 0 ? 0 : 1; }).status;
    };
    EXPECT_EQ(check(102400), 0);   // no "/volume" mount at all
    a.Mount("tmpfs", "/volumeUSB1", "tmpfs", 0, "size=4k");
    EXPECT_EQ(check(102400), 0);   // external only
    a.Mount("tmpfs", "/volume1", "tmpfs", 0, "size=204800k");
    EXPECT_EQ(check(102400), 1);   // 204800 KiB free: strictly more is needed
    a.Mount("tmpfs", "/volume2", "tmpfs", 0, "size=204804k");
    EXPECT_EQ(check(102400), 0);
    a.Mount("tmpfs", "/volume3", "tmpfs", MS_RDONLY, "size=409600k");
    a.Umount("/volume2");
    EXPECT_EQ(check(102400), 1);   // a read-only volume does not count
    EXPECT_TRUE(Logged("[CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [1]"));
    EXPECT_TRUE(Logged("CheckPackageSizeFullVolume, err=-1"));
}

}  // namespace
