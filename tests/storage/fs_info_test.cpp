/*
 * Compares what the storage library reports about mounted file systems with statfs and with mounts
 * made for the purpose. The fixture mounts three volumes in an appliance; a test may then add
 * mounts or files, and hands its checks to RunFn, which runs them inside that appliance. The
 * lambda's return value comes back as r.status, so 0 means the checks passed and another number
 * tells which CHECK_OR stopped it. Descriptions handed out by the library are released by the
 * test.
 */
#include "storage/fs_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corelib/sz_list.h"
#include "support/appliance.h"
#include "support/inside_check.h"

namespace {

class FsInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.AddVolume("/volume1", 64 << 20);
        app.AddVolume("/volume2", 32 << 20, "ext4", true);
        app.AddVolume("/volumeUSB1/usbshare", 16 << 20, "ext2", false, "/dev/sdq1");
    }
    appliance::Appliance app;
};

// ext2, ext3 and ext4 share one superblock magic, so the magic alone cannot yield ARDO_FS_EXT4 for
// /volume1 and ARDO_FS_EXT3 for the ext2 volume; something besides it must mark ext4.
TEST_F(FsInfoTest, DescribesRealMounts) {
    auto r = app.RunFn([] {
        struct Case {
            const char* path;
            const char* device;
            int type;
            int access;
        } cases[] = {
            {"/volume1", "/dev/vg1/volume1", ARDO_FS_EXT4, ARDO_FS_ACCESS_RW},
            {"/volume2", "/dev/vg1/volume2", ARDO_FS_EXT4, ARDO_FS_ACCESS_RO},
            {"/volumeUSB1/usbshare", "/dev/sdq1", ARDO_FS_EXT3, ARDO_FS_ACCESS_RW},   // by magic
            {"/tmp", nullptr, ARDO_FS_EXT3, ARDO_FS_ACCESS_RW},                       // tmpfs counts as ext
        };
        int n = 0;
        for (const Case& c : cases) {
            // Ten codes per case keep case and check readable in the status: a wrong access mode
            // in the third case gives 30 + 6 = 36.
            n += 10;
            FS_INFO* info = nullptr;
            CHECK_OR(n + 1, FSInfoGet(c.path, &info) == 1 && info);
            struct statfs st {};
            CHECK_OR(n + 2, statfs(c.path, &st) == 0);
            CHECK_OR(n + 3, std::string(info->szPath) == c.path);
            CHECK_OR(n + 4, !c.device || std::string(info->szDevice) == c.device);
            CHECK_OR(n + 5, info->fsType == c.type);
            CHECK_OR(n + 6, info->accessMode == c.access);
            CHECK_OR(n + 7, info->totalBytes == static_cast<uint64_t>(st.f_bsize) * st.f_blocks);
            CHECK_OR(n + 8, info->availBytes == static_cast<uint64_t>(st.f_bsize) * st.f_bavail);
            CHECK_OR(n + 9, info->totalInodes == st.f_files && info->totalInodes > 0);
            FSInfoFree(info);
        }
        // Not a mount point, and a mount whose magic is outside the table.
        FS_INFO* info = reinterpret_cast<FS_INFO*>(1);
        // info starts as 1, so finding null afterwards proves that the call wrote it. The results
        // are 1 for a described mount, 0 for none and -1 for a null path.
        CHECK_OR(100, FSInfoGet("/volume1/sub", &info) == 0 && info == nullptr);
        CHECK_OR(101, FSInfoGet("/proc", &info) == 0 && info == nullptr);
        CHECK_OR(102, FSInfoGet(nullptr, &info) == -1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Slots follow the order of the input list, with null for a path that is not mounted, and the
// return value counts only the filled ones: three paths, one of them unknown, give 2.
TEST_F(FsInfoTest, OneSlotPerPathAndFirstEntryOfATwiceMountedPath) {
    app.AddBlockDevice("/dev/sdz1", 8 << 20, "ext2");
    // The mount on top hides the first one, but both stay in the mount table. The checks want the
    // earlier row, so /dev/vg1/volume1 with ext4 and not /dev/sdz1 with ext2.
    app.Mount("/dev/sdz1", "/volume1", "ext2");
    auto r = app.RunFn([] {
        SzList* list = ALIBCSzListAlloc(0);
        for (const char* p : {"/volume2", "/nowhere", "/volume1"})
            ALIBCSzListPush(&list, p);
        FS_INFO** slots = nullptr;
        int count = FSInfoGetAll(list, &slots);
        // Freed before the slots are read, which must therefore stand without the list.
        ALIBCSzListFree(list);
        CHECK_OR(1, count == 2 && slots);
        CHECK_OR(2, slots[0] && std::string(slots[0]->szDevice) == "/dev/vg1/volume2");
        CHECK_OR(3, slots[1] == nullptr);
        CHECK_OR(4, slots[2] && std::string(slots[2]->szDevice) == "/dev/vg1/volume1");
        CHECK_OR(5, slots[2]->fsType == ARDO_FS_EXT4);
        for (int i = 0; i < 3; ++i)
            FSInfoFree(slots[i]);
        free(slots);
        slots = reinterpret_cast<FS_INFO**>(1);
        CHECK_OR(6, FSInfoGetAll(nullptr, &slots) == -1 && slots == nullptr);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Mount options from a stand-in mount table: "ro" at the start or "corrupt"
// anywhere make a mount read-only, "rw" read-write; "aufs" mounts are never described.
TEST_F(FsInfoTest, AccessModeFromOptionsAndAufsSkipped) {
    // /volume2 has two rows: the aufs one is passed over and /dev/a is used, where corrupt
    // outweighs the leading rw.
    app.WriteFile("/tmp/mounts",
                  "aufs /volume2 aufs rw 0 0\n"
                  "/dev/a /volume2 ext4 rw,errors=corrupt 0 0\n"
                  "/dev/b /volume1 ext4 rw,relatime 0 0\n"
                  "/dev/c /volumeUSB1/usbshare ext2 ro,noatime 0 0\n");
    auto r = app.RunFn([] {
        // Bound from inside the lambda because /proc/self stands for the calling process;
        // FSInfoGet has to run in the process whose table was covered.
        CHECK_OR(1, mount("/tmp/mounts", "/proc/self/mounts", nullptr, MS_BIND, nullptr) == 0);
        struct Case {
            const char* path;
            const char* device;
            int access;
        } cases[] = {{"/volume2", "/dev/a", ARDO_FS_ACCESS_RO},
                     {"/volume1", "/dev/b", ARDO_FS_ACCESS_RW},
                     {"/volumeUSB1/usbshare", "/dev/c", ARDO_FS_ACCESS_RO}};
        int n = 10;
        for (const Case& c : cases) {
            FS_INFO* info = nullptr;
            CHECK_OR(n, FSInfoGet(c.path, &info) == 1);
            CHECK_OR(n + 1, std::string(info->szDevice) == c.device && info->accessMode == c.access);
            FSInfoFree(info);
            n += 10;
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(FsInfoTest, PathEnumFiltersByPrefixAndAccess) {
    auto r = app.RunFn([] {
        // The entry pushed first shows that the enumeration appends to the list and does not clear
        // it. On failure the text is "failed", which no check expects.
        auto listed = [](const FS_PATH_FILTER* filter) {
            SzList* list = ALIBCSzListAlloc(0);
            ALIBCSzListPush(&list, "kept");
            std::string joined;
            if (ARDOFSPathEnum(filter, &list) == 0) {
                for (int i = 0; i < list->nItem; ++i)
                    joined += std::string(ALIBCSzListGet(list, i)) + ";";
            } else {
                joined = "failed";
            }
            ALIBCSzListFree(list);
            return joined;
        };
        FS_PATH_FILTER rw{"/volume", ARDO_FS_PATH_RW};
        CHECK_OR(1, listed(&rw) == "kept;/volume1;/volumeUSB1/usbshare;");
        FS_PATH_FILTER ro{"/volume", ARDO_FS_PATH_RO};
        CHECK_OR(2, listed(&ro) == "kept;/volume2;");
        FS_PATH_FILTER both{"/volume", 0};
        CHECK_OR(3, listed(&both) == "kept;/volume1;/volume2;/volumeUSB1/usbshare;");
        std::string all = listed(nullptr);
        CHECK_OR(4, all.find(";/proc;") != std::string::npos && all.find(";/volume2;") != std::string::npos);
        CHECK_OR(5, ARDOFSPathEnum(nullptr, nullptr) == -1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(FsInfoTest, AvailableSizeFollowsWrites) {
    auto r = app.RunFn([] {
        uint64_t before = ARDOFSGetFSAvailSize("/volume1");
        struct statfs st {};
        CHECK_OR(1, statfs("/volume1", &st) == 0);
        CHECK_OR(2, before == static_cast<uint64_t>(st.f_bsize) * st.f_bavail && before > (40u << 20));
        int fd = open("/volume1/fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        CHECK_OR(3, fd >= 0);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 8; ++i)
            CHECK_OR(4, write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()));
        // Pushes the data to the device, so the second reading does not hinge on how unwritten
        // data is counted.
        fsync(fd);
        close(fd);
        uint64_t after = ARDOFSGetFSAvailSize("/volume1");
        CHECK_OR(5, before - after >= (8u << 20));
        // Zero is also the failure result, so the value alone does not tell a full volume from a
        // path that cannot be read.
        CHECK_OR(6, ARDOFSGetFSAvailSize("/no/such/path") == 0);
        CHECK_OR(7, ARDOFSGetFSAvailSize(nullptr) == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
