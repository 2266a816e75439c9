/*
 * Checks how ARDOCksumSample picks a position in a file and sums the bytes there, and how
 * ARDOCksumCompareOutput matches cksum output with expected text. The offset argument works both
 * ways: -1 asks for a random position, another value is read as size plus offset, and the position
 * used is stored back. Empty files, FIFOs, /dev/null and symbolic links follow rules of their own.
 */
#include "lib/cksum/cksum_sample.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;

// A writer's random offset always lands where the 4 bytes fit, and a checker
// handed field 4 finds the same position and sample again.
TEST(CksumSample, WriterOffsetIsMovedInsideAndFoundAgain) {
    TempDir dir;
    for (long size : {1L, 2L, 3L, 4L, 5L, 7L, 8L, 100L}) {
        std::string path = dir.path() + "/f" + std::to_string(size);
        std::string content;
        // Bytes start at 200 so that summing them as signed chars would give a wrong, negative
        // total; past 255 they wrap to 0.
        for (long i = 0; i < size; ++i)
            content += static_cast<char>(200 + i);
        std::ofstream(path, std::ios::binary) << content;
        std::set<long> seen;
        for (int i = 0; i < 300; ++i) {
            long offset = -1, sample = -1, got = -1;
            ASSERT_EQ(ARDOCksumSample(path.c_str(), &offset, &sample, &got), 0);
            EXPECT_EQ(got, size);
            if (size < 4) {
                EXPECT_EQ(offset, 0);
            } else {
                EXPECT_GE(offset, 0);
                EXPECT_LE(offset + 4, size);
            }
            // The sample is the sum of up to 4 bytes. With size 4 the offset is 0 and the sum 200
            // + 201 + 202 + 203 = 806; with size 3 it stops at the end, 603.
            long want = 0;
            for (long j = offset; j < std::min(offset + 4, size); ++j)
                want += static_cast<unsigned char>(content[static_cast<size_t>(j)]);
            EXPECT_EQ(sample, want);
            // Field 4 carries size plus offset: for size 8 and offset 4 it is 12, and taking the
            // size off gives 4 again.
            long field4 = size + offset, again = -1, againSize = -1;
            ASSERT_EQ(ARDOCksumSample(path.c_str(), &field4, &again, &againSize), 0);
            EXPECT_EQ(field4, offset);
            EXPECT_EQ(again, sample);
            seen.insert(offset);
        }
        // The offset is random: a 100-byte file gets many positions.
        if (size == 100) {
            EXPECT_GT(seen.size(), 20u);
        }
    }
}

TEST(CksumSample, FixedKindsAndFailures) {
    TempDir dir;
    std::string empty = dir.path() + "/empty", fifo = dir.path() + "/fifo", link = dir.path() + "/link";
    std::ofstream(empty).close();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("a-target-name", link);  // 13 bytes

    // The 5 must be overwritten: for an empty file the result is fixed and does not depend on the
    // offset passed in.
    long offset = 5, sample = 0, size = 9;
    ASSERT_EQ(ARDOCksumSample(empty.c_str(), &offset, &sample, &size), 0);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(sample, 2767);
    EXPECT_EQ(size, 0);

    offset = -1;
    ASSERT_EQ(ARDOCksumSample(fifo.c_str(), &offset, &sample, &size), 0);
    EXPECT_EQ(offset, 51);
    EXPECT_EQ(sample, 1824);
    EXPECT_EQ(size, 0);
    // offset still holds 51 from the FIFO, so this also shows that the passed value is ignored
    // here.
    ASSERT_EQ(ARDOCksumSample("/dev/null", &offset, &sample, &size), 0);
    EXPECT_EQ(offset, 130);
    EXPECT_EQ(sample, 1814);

    // A link: not followed, the sample is the offset itself.
    offset = 13 + 40;
    // The target does not exist, so following the link would fail. Its size is the length of the
    // target name, and 53 - 13 = 40 is accepted although it lies beyond those 13 bytes.
    ASSERT_EQ(ARDOCksumSample(link.c_str(), &offset, &sample, &size), 0);
    EXPECT_EQ(size, 13);
    EXPECT_EQ(offset, 40);
    EXPECT_EQ(sample, 40);
    offset = -1;
    ASSERT_EQ(ARDOCksumSample(link.c_str(), &offset, &sample, &size), 0);
    EXPECT_LT(offset, 13);
    EXPECT_EQ(sample, offset);

    // Failures store nothing.
    offset = 12, sample = 77, size = 88;
    // 12 is less than the size 13, so the offset would be -1 and is refused.
    EXPECT_EQ(ARDOCksumSample(link.c_str(), &offset, &sample, &size), ALIBC_ERR_CKSUM_OFFSET);
    EXPECT_EQ(ARDOCksumSample((dir.path() + "/missing").c_str(), &offset, &sample, &size), ALIBC_ERR_STAT);
    EXPECT_EQ(offset, 12);
    EXPECT_EQ(sample, 77);
    EXPECT_EQ(size, 88);
}

TEST(CksumCompareOutput, ComparesFirstTwoTokensAsText) {
    struct Case {
        const char* output;
        const char* cksum;
        const char* size;
        int want;
    };
    // Only the first line counts, and the rest of it after two tokens is ignored. Comparing as
    // text makes "045" differ from "45", which a numeric comparison would accept.
    const Case cases[] = {
        {"123 45 name\n", "123", "45", 0},
        {"123 45\n", "123", "45", 0},
        {"123\t45", "123", "45", 0},
        {"123 45 name\nsecond line\n", "123", "45", 0},
        {"123 045 name\n", "123", "45", ALIBC_ERR_CKSUM_MISMATCH},
        {"123 45 name\n", "124", "45", ALIBC_ERR_CKSUM_MISMATCH},
        {"123 45 name\n", "123", "4", ALIBC_ERR_CKSUM_MISMATCH},
        {"123\n45\n", "123", "45", ALIBC_ERR_CKSUM_MISMATCH},
        {"\n123 45\n", "123", "45", ALIBC_ERR_CKSUM_MISMATCH},
        {"", "", "", ALIBC_ERR_CKSUM_MISMATCH},
        {nullptr, "123", "45", ALIBC_ERR_OPEN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ARDOCksumCompareOutput(c.output, c.cksum, c.size), c.want) << (c.output ? c.output : "(null)");
}

}  // namespace
