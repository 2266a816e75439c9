// The list of a patch's system files kept by the recovery copy.
#include "updater/full_update/patch_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteText;

// Reads just the first count rows, so the -1 a test starts with gives an empty set. A set ignores
// directory order, but it would also hide a name stored twice.
std::set<std::string> Listed(char (*names)[UPDT_PATCH_FILE_NAME_SIZE], int count) {
    std::set<std::string> s;
    for (int i = 0; i < count; ++i) s.insert(names[i]);
    return s;
}

TEST(PatchFiles, ListsSystemFilesOnly) {
    TempDir dir;
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.ardo", "VERSION", "GRUB_VER", "hda1.tgz", "indexdb.txz",
                             "ardohdpack_img.txz", "checksum.ardo", "Ardentis.sig", "updater_manutil", "createvolume",
                             "SkipCheckPackingMatch", "RedBoot.msys", "configupdate", "patch.manifest", "patch.sig"})
        WriteText(dir / name, "x");
    // Both entries are directories, yet only "sas_fw_upgrade_tool" is expected in the list, so the
    // type alone does not decide.
    ASSERT_EQ(mkdir((dir / "sas_fw_upgrade_tool").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "packages").c_str(), 0755), 0);
    // The link's target is itself a listed file; the link must still stay out, as must the FIFO
    // below.
    ASSERT_EQ(symlink("zImage", (dir / "kernel-link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);

    char names[UPDT_PATCH_FILE_MAX][UPDT_PATCH_FILE_NAME_SIZE];
    int count = -1;
    ASSERT_EQ(UPDTListPatchFiles(dir.path().c_str(), names, sizeof(names), &count), 0);
    EXPECT_EQ(Listed(names, count), (std::set<std::string>{"zImage", "rd.gz", "grub_cksum.ardo", "VERSION", "GRUB_VER",
                                                           "sas_fw_upgrade_tool"}));
}

TEST(PatchFiles, LimitsAndBadArguments) {
    TempDir dir;
    // Makes file0 to file32, one name more than the table holds.
    for (int i = 0; i < 33; ++i) WriteText(dir / ("file" + std::to_string(i)), "x");
    char names[UPDT_PATCH_FILE_MAX][UPDT_PATCH_FILE_NAME_SIZE];
    int count = -1;
    // 33 names in a table of 32: the count tells how many were stored.
    EXPECT_EQ(UPDTListPatchFiles(dir.path().c_str(), names, sizeof(names), &count), UPDT_LIST_NO_SPACE);
    EXPECT_EQ(count, 32);
    // With 32 names left the table is exactly full, which counts as success, not as lack of space.
    ASSERT_EQ(unlink((dir / "file7").c_str()), 0);
    EXPECT_EQ(UPDTListPatchFiles(dir.path().c_str(), names, sizeof(names), &count), 0);
    EXPECT_EQ(count, 32);
    // The table is reused between calls, so a row left from the first listing could show up here.
    EXPECT_EQ(Listed(names, count).count("file7"), 0u);

    // A table that ends inside an entry holds only the entries that fit.
    EXPECT_EQ(UPDTListPatchFiles(dir.path().c_str(), names, UPDT_PATCH_FILE_NAME_SIZE + 44, &count),
              UPDT_LIST_NO_SPACE);
    EXPECT_EQ(count, 1);

    // The count still holds 1 from the call before, so the 0 checked next proves that a failed
    // open resets it.
    EXPECT_EQ(UPDTListPatchFiles((dir / "missing").c_str(), names, sizeof(names), &count), UPDT_LIST_OPEN_FAILED);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(UPDTListPatchFiles(nullptr, names, sizeof(names), &count), UPDT_LIST_BAD_PARAMETER);
    EXPECT_EQ(UPDTListPatchFiles(dir.path().c_str(), names, 0, &count), UPDT_LIST_BAD_PARAMETER);
    EXPECT_EQ(UPDTListPatchFiles(dir.path().c_str(), names, sizeof(names), nullptr), UPDT_LIST_BAD_PARAMETER);
}

}  // namespace
