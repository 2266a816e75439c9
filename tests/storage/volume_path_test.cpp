/*
 * Checks two parsers that work on the text of a path alone, with no file system behind it. One
 * returns the volume number and kind, the other cuts out the root of the volume that holds a path.
 * Both are driven by tables of input and expected result; they signal no match differently, 0 for
 * the first and -1 for the second.
 */
#include "storage/volume_path.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/error_log_set.h"

namespace {

// After the prefix come digits, then the end or a slash. /volume12/share gives 12, /volume with no
// digits gives 0, and /volume1abc matches nothing.
TEST(VolumePathParse, KindsAndNumbers) {
    struct Case {
        const char* path;
        int ret;
        int number;
        int kind;
    } cases[] = {
        {"/volume1", 1, 1, ARDO_VOL_PATH_INTERNAL},
        {"/volume12/share", 1, 12, ARDO_VOL_PATH_INTERNAL},
        {"/volume", 1, 0, ARDO_VOL_PATH_INTERNAL},
        {"/volume1abc", 0, 0, 0},
        {"/volume1.snap_2", 0, 0, 0},
        {"/volumeX3", 1, 3, ARDO_VOL_PATH_X},
        {"/volumeX3/a", 1, 3, ARDO_VOL_PATH_X},
        {"/volumeXy", 0, 0, 0},   // "/volumeX" decides, then fails: no fallback to "/volume"
        {"/volumeUSB1/usbshare1", 1, 1, ARDO_VOL_PATH_USB},
        {"/volumeUSB", 1, 0, ARDO_VOL_PATH_USB},
        {"/volumeSATA2/satashare", 1, 2, ARDO_VOL_PATH_SATA},
        {"/volumeGluster7", 1, 7, ARDO_VOL_PATH_GLUSTER},
        {"/vol1", 0, 0, 0},
        {"volume1", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // No case expects -5, so a match that leaves an output unset is caught.
        int number = -5, kind = -5;
        EXPECT_EQ(ARDOVolumePathParse(c.path, &number, &kind), c.ret) << c.path;
        if (c.ret == 1) {
            EXPECT_EQ(number, c.number) << c.path;
            EXPECT_EQ(kind, c.kind) << c.path;
        }
    }
    int n, k;
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ARDOVolumePathParse(nullptr, &n, &k), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ARDOVolumePathParse("/volume1", nullptr, &k), -1);
}

// Here a .snap_ suffix belongs to the root, though the first parser refuses it, while a bare
// /volume has no root. USB and SATA roots include the share directory, with or without numbers
// after its name.
TEST(VolumeRootPathParse, Forms) {
    struct Case {
        const char* path;
        const char* root;   // null: no form matches
        int kind;
    } cases[] = {
        {"/volume1.snap_3/share/f", "/volume1.snap_3", ARDO_VOL_PATH_INTERNAL},
        {"/volume1/share/f", "/volume1", ARDO_VOL_PATH_INTERNAL},
        {"/volume2", "/volume2", ARDO_VOL_PATH_INTERNAL},
        {"/volumeGluster4/brick", "/volumeGluster4", ARDO_VOL_PATH_GLUSTER},
        {"/volumeX5/a", "/volumeX5", ARDO_VOL_PATH_X},
        {"/volumeUSB1/usbshare2-3/dir", "/volumeUSB1/usbshare2-3", ARDO_VOL_PATH_USB},
        {"/volumeUSB1/usbshare/dir", "/volumeUSB1/usbshare", ARDO_VOL_PATH_USB},
        {"/volumeUSB1/other/dir", nullptr, 0},
        {"/volumeSATA1/satashare4-5/x", "/volumeSATA1/satashare4-5", ARDO_VOL_PATH_SATA},
        {"/volumeSATA1/satashare/x", "/volumeSATA1/satashare", ARDO_VOL_PATH_SATA},
        {"/volumeSATA1/satashareX/x", nullptr, 0},
        {"/volumeSATA/satashare6-7/x", "/volumeSATA/satashare6-7", ARDO_VOL_PATH_SATA},
        {"/volumeSATA/satashare/x", "/volumeSATA/satashare", ARDO_VOL_PATH_SATA},
        {"/volume", nullptr, 0},
        {"/tmp/x", nullptr, 0},
    };
    for (const Case& c : cases) {
        VOL_ROOT root{};
        int ret = ARDOVolumeRootPathParse(c.path, &root);
        if (!c.root) {
            EXPECT_EQ(ret, -1) << c.path;
            continue;
        }
        ASSERT_EQ(ret, 0) << c.path;
        EXPECT_STREQ(root.szRootPath, c.root) << c.path;
        EXPECT_EQ(root.location, c.kind) << c.path;
    }
}

TEST(VolumeRootPathParse, LongComponentIsCutNotOverrun) {
    std::string path = "/volumeUSB1/usbshare" + std::string(400, 'a') + "/x";
    VOL_ROOT root{};
    ASSERT_EQ(ARDOVolumeRootPathParse(path.c_str(), &root), 0);
    // The root would be 20 + 400 = 420 characters and is cut to 127, which with the terminator
    // makes 128 bytes. The call still returns 0, so the cut is not reported.
    EXPECT_EQ(std::string(root.szRootPath).size(), 127u);
    EXPECT_EQ(std::string(root.szRootPath).rfind("/volumeUSB1/usbshare", 0), 0u);
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ARDOVolumeRootPathParse(nullptr, &root), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

}  // namespace
