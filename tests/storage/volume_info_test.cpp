/*
 * Checks volume lists that join the rows of volumetab with the live mounts, then sort and filter
 * them. The fixture mounts volumes and writes the table; a test adds attributes, marker files or
 * configuration before the list is built, since these decide whether a volume is left out. The
 * functions run inside the appliance through RunFn and report by status, while log messages are
 * read from outside afterwards. Lists belong to the caller, and Listed releases them once it has
 * joined their mount points.
 */
#include "storage/volume_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cstdio>
#include <string>

#include "corelib/error_log_set.h"
#include "storage/fs_info.h"
#include "storage/volume_attr.h"
#include "support/appliance.h"
#include "support/inside_check.h"

namespace {

// Mount points of a volume list, in list order; the list is freed.
std::string Listed(VOL_INFO* list) {
    // A null list gives an empty string, so nothing found and a failed enumeration look alike
    // here; ALIBCErrGet tells them apart.
    std::string s;
    for (VOL_INFO* v = list; v; v = v->pNext)
        s += std::string(v->szMountPoint) + ";";
    ARDOVolInfoListFree(list);
    return s;
}

int SetAttr(const char* path, const char* value) {
    // The length leaves out the terminator, so the stored value is not a C string. Flags of 0
    // create or replace, which lets a test set /volume2 repeatedly.
    return setxattr(path, "user.ardo.vol.attr", value, strlen(value), 0);
}

// Both the mounts and the rows are out of order, so a sorted result is the library's doing.
// /volume4 has a row but no mount; /volume2 is mounted writable but marked crashed.
class VolumeListTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.AddVolume("/volume2", 32 << 20);
        app.AddVolume("/volume1", 64 << 20);
        app.AddVolume("/volume3", 16 << 20, "ext4", true);
        app.AddVolume("/volumeUSB1/usbshare", 16 << 20, "ext2", false, "/dev/sdq1");
        app.WriteFile("/run/ardostorage/volumetab",
                      "/dev/vg1/volume2 /volume2 crashed none loc-internal cnr-internal\n"
                      "/dev/vg1/volume1 /volume1 normal none loc-internal cnr-cross\n"
                      "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-other\n"
                      "/dev/vg1/volume3 /volume3 normal none loc-eunit cnr-eunit\n"
                      "/dev/vg1/volume4 /volume4 normal none loc-internal cnr-internal\n");
    }
    appliance::Appliance app;
};

TEST_F(VolumeListTest, InternalVolumesSortedWithTheirFigures) {
    auto r = app.RunFn([] {
        ALIBCErrSet(ALIBC_ERR_OPEN, "earlier", 1);
        VOL_INFO* list = ARDOMountVolAllEnum(0, 3, 0);
        CHECK_OR(1, ALIBCErrGet() == 0);   // cleared on success
        VOL_INFO* v[4] = {};
        int i = 0;
        for (VOL_INFO* n = list; n && i < 4; n = n->pNext)
            v[i++] = n;
        CHECK_OR(2, i == 4 && v[3]->pNext == nullptr);
        for (int k = 0; k < 4; ++k)
            CHECK_OR(3 + k, v[k]->volNumber == k + 1 && v[k]->pathKind == 1);
        struct statfs st {};
        CHECK_OR(10, statfs("/volume1", &st) == 0);
        CHECK_OR(11, std::string(v[0]->szDevPath) == "/dev/vg1/volume1" && v[0]->isMounted == 1);
        CHECK_OR(12, v[0]->fsType == ARDO_FS_EXT4 && v[0]->containerType == ARDO_VOL_CNR_CROSS);
        CHECK_OR(13, v[0]->totalBytes == static_cast<uint64_t>(st.f_bsize) * st.f_blocks);
        CHECK_OR(14, v[0]->availBytes == static_cast<uint64_t>(st.f_bsize) * st.f_bavail);
        CHECK_OR(15, v[0]->isWritable == 1);
        // A volume is writable when it is mounted, not read-only and not crashed. /volume2 fails
        // through its row alone, /volume3 through its mount alone, and /volume4 has no mount,
        // hence the type -1 and a size of zero.
        CHECK_OR(16, v[1]->isMounted == 1 && v[1]->isWritable == 0);   // crashed
        CHECK_OR(17, v[2]->isMounted == 1 && v[2]->isWritable == 0);   // read-only
        CHECK_OR(18, v[3]->isMounted == 0 && v[3]->fsType == -1 && v[3]->totalBytes == 0 && v[3]->isWritable == 0);
        ARDOVolInfoListFree(list);

        CHECK_OR(20, Listed(ARDOMountVolAllEnum(0, 0xF, 0)) ==
                         "/volume1;/volume2;/volume3;/volume4;/volumeUSB1/usbshare;");
        // The second argument picks locations: 4 gives the USB volume, 8 matches no row here, and
        // 0 yields the same four as 3.
        CHECK_OR(21, Listed(ARDOMountVolAllEnum(0, 4, 0)) == "/volumeUSB1/usbshare;");
        CHECK_OR(22, Listed(ARDOMountVolAllEnum(0, 8, 0)) == "");
        CHECK_OR(23, Listed(ARDOMountVolAllEnum(0, 0, 0)) == "/volume1;/volume2;/volume3;/volume4;");
        // One node only: the first row built (the table's last internal line).
        CHECK_OR(24, Listed(ARDOMountVolInfoEnum(1, 0)) == "/volume4;");
        ARDOVolInfoListFree(nullptr);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Value 2 hides a volume, 1 shows it, and 1 is also the default when the attribute is absent or
// the volume root does not exist.
TEST_F(VolumeListTest, VolumeAttributeHidesAVolume) {
    auto r = app.RunFn([] {
        CHECK_OR(1, SetAttr("/volume1", "2\n") == 0);
        CHECK_OR(2, SetAttr("/volume2", "1\n") == 0);
        int attr = 0;
        // The value set on /volume1 is found from a path below it, so the lookup goes to the
        // volume's root.
        CHECK_OR(3, ARDOVolumeAttributeGet("/volume1/share/x", &attr) == 0 && attr == 2);
        CHECK_OR(4, ARDOVolumeAttributeGet("/volume2", &attr) == 0 && attr == 1);
        attr = 0;
        CHECK_OR(5, ARDOVolumeAttributeGet("/volume3", &attr) == 0 && attr == 1);   // none set
        attr = 0;
        CHECK_OR(6, ARDOVolumeAttributeGet("/volumeUSB1/usbshare/a", &attr) == 0 && attr == 1);
        attr = 0;
        CHECK_OR(7, ARDOVolumeAttributeGet("/volume9/x", &attr) == 0 && attr == 1);   // no such root
        // A path outside the volumes is an error, unlike the missing /volume9, whose form is
        // valid.
        CHECK_OR(8, ARDOVolumeAttributeGet("/tmp/x", &attr) == -1);
        CHECK_OR(9, ARDOVolumeAttributeGet(nullptr, &attr) == -1 && ALIBCErrGet() == ALIBC_ERR_BAD_PARAMETER);

        CHECK_OR(10, Listed(ARDOMountVolAllEnum(0, 3, 0)) == "/volume2;/volume3;/volume4;");
        CHECK_OR(11, Listed(ARDOMountVolAllEnum(0, 3, ARDO_VOL_OPT_WITH_HIDDEN)) ==
                         "/volume1;/volume2;/volume3;/volume4;");
        // A value that is not a number: the volume is skipped (and logged).
        CHECK_OR(12, SetAttr("/volume2", "abc\n") == 0);
        CHECK_OR(13, ARDOVolumeAttributeGet("/volume2", &attr) == -1);
        CHECK_OR(14, Listed(ARDOMountVolAllEnum(0, 3, ARDO_VOL_OPT_WITH_HIDDEN)) == "/volume1;/volume3;/volume4;");
        // An empty value keeps the default.
        CHECK_OR(15, SetAttr("/volume2", "\n") == 0);
        attr = 0;
        CHECK_OR(16, ARDOVolumeAttributeGet("/volume2", &attr) == 0 && attr == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    bool logged = false;
    for (const std::string& m : app.SyslogMessages())
        logged |= m.find("Failed to get volume attribute over [/volume2]") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A volume counts as a brick when join_naos_cms is yes, the role fits and the volume holds @brick.
// Only /volume1 is given that directory, so only it drops out of the list, unless the option asks
// for bricks.
TEST_F(VolumeListTest, ClusterBricksOnAStorageNode) {
    app.WriteFile("/etc/ardoinfo.conf", "join_naos_cms=\"yes\"\n");
    app.WriteFile("/var/packages/GlusterAdmin/etc/ardogluster.conf", "gluster_id=\"\"\nrole=\"1\"\n");
    app.MakeDirs("/volume1/@brick");
    auto r = app.RunFn([] {
        CHECK_OR(1, ARDOGlusterRoleGet() == 1);
        CHECK_OR(2, ARDOVolumeIsUsedByGlusterfs("/volume1/anything") == 1);
        CHECK_OR(3, ARDOVolumeIsUsedByGlusterfs("/volume2") == 0);
        CHECK_OR(4, ARDOVolumeIsUsedByGlusterfs("/volumeUSB1/usbshare") == 0);
        CHECK_OR(5, ARDOVolumeIsUsedByGlusterfs(nullptr) == -1);
        CHECK_OR(6, Listed(ARDOMountVolAllEnum(0, 3, 0)) == "/volume2;/volume3;/volume4;");
        CHECK_OR(7, Listed(ARDOMountVolAllEnum(0, 3, ARDO_VOL_OPT_WITH_GLUSTER_BRICK)) ==
                        "/volume1;/volume2;/volume3;/volume4;");
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;

    // Other roles, or no part in the cluster: the brick does not matter.
    struct Case {
        const char* ardoinfo;
        const char* gluster;
        int role;
    } cases[] = {
        {"join_naos_cms=yes\n", "gluster_id=x\nrole=2\n", 2},
        {"join_naos_cms=yes\n", "gluster_id=x\nrole=16\n", 0},
        {"join_naos_cms=yes\n", "role=1\n", 0},
        {"join_naos_cms=no\n", "gluster_id=x\nrole=1\n", 0},
    };
    // @brick stays in place throughout, so the configuration alone changes the answer. Role 2 is
    // reported but does not claim the volume; role 16, a missing gluster_id or join_naos_cms=no
    // makes the role 0.
    for (const Case& c : cases) {
        app.WriteFile("/etc/ardoinfo.conf", c.ardoinfo);
        app.WriteFile("/var/packages/GlusterAdmin/etc/ardogluster.conf", c.gluster);
        int want = c.role;
        r = app.RunFn([want] {
            CHECK_OR(1, ARDOGlusterRoleGet() == want);
            CHECK_OR(2, ARDOVolumeIsUsedByGlusterfs("/volume1") == 0);
            CHECK_OR(3, Listed(ARDOMountVolAllEnum(0, 1, 0)) == "/volume1;/volume2;/volume3;/volume4;");
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.gluster << r.err;
    }
}

// A mount point that is not a volume path fails its part of the list.
TEST_F(VolumeListTest, MountPointThatIsNoVolumePath) {
    app.WriteFile("/run/ardostorage/volumetab",
                  "/dev/vg1/volume1 /volume1 normal none loc-internal cnr-internal\n"
                  "/dev/sdq1 /mnt/usb normal none loc-usb cnr-other\n");
    // The USB row fails only the external part, so /volume1 is still listed.
    auto r = app.RunFn([] {
        CHECK_OR(1, Listed(ARDOMountVolAllEnum(0, 0xF, 0)) == "/volume1;");
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    bool logged = false;
    for (const std::string& m : app.SyslogMessages())
        logged |= m.find("Fail to enum external volume") != std::string::npos;
    EXPECT_TRUE(logged);

    // Now the bad row is internal: /volume1abc has letters after its number, and the valid
    // /volume1 is lost with it because the part fails as a whole.
    app.WriteFile("/run/ardostorage/volumetab",
                  "/dev/vg1/volume1 /volume1 normal none loc-internal cnr-internal\n"
                  "/dev/vg1/volume1 /volume1abc normal none loc-internal cnr-internal\n");
    r = app.RunFn([] {
        CHECK_OR(1, Listed(ARDOMountVolInfoEnum(0, 0)) == "");
        CHECK_OR(2, ALIBCErrGet() == ARDO_ERR_VOLUME_INFO);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// On this dual-head system a file named data@brick marks the volume, not an @brick directory, and
// role 3 counts.
TEST(VolumeBrick, DualHeadVolumeX) {
    appliance::Appliance app;
    app.AddVolume("/volumeX1", 16 << 20);
    app.WriteFile("/volumeX1/data@brick", "");
    app.WriteFile("/etc/ardoinfo.conf", "join_naos_cms=yes\n");
    app.WriteFile("/etc.defaults/ardoinfo.conf", "support_dual_head=yes\n");
    app.WriteFile("/var/packages/GlusterAdmin/etc/ardogluster.conf", "gluster_id=x\nrole=3\n");
    // The answer itself is the status, so 1 means used here and not a failed check.
    auto r = app.RunFn([] { return ARDOVolumeIsUsedByGlusterfs("/volumeX1/a"); });
    EXPECT_EQ(r.status, 1) << r.err;
}

}  // namespace
