/*
 * Checks the shared way of opening files for reading: what OpenForReading records on failure and
 * which kinds of file it refuses. The readers for keys, sections and lines are then run on the
 * same bad paths, to show that each fails with -1 and its open code. The recorded error is global
 * to the calls, so tests clear it before the attempt whose code, unit or line they check.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "corelib/error_log_set.h"
#include "corelib/file_key_value.h"
#include "corelib/file_section.h"
#include "corelib/file_stream.h"
#include "corelib/file_util.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(OpenForReading, RecordsTheCallersCodeUnitAndLine) {
    testsupport::TempDir dir;
    ALIBCErrSet(0, nullptr, 0);
    // The recorded line must be that of the call itself, so the call has to stay directly below
    // this statement.
    int line = __LINE__ + 1;
    UniqueFile fp = OpenForReading((dir / "missing").c_str(), ALIBC_ERR_NO_SUCH_FILE, "some_unit");
    // errno is saved at once, because the checks that follow may change it.
    int err = errno;
    EXPECT_FALSE(fp);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_NO_SUCH_FILE);
    ASSERT_NE(ALIBCErrGetFile(), nullptr);
    EXPECT_STREQ(ALIBCErrGetFile(), "some_unit");
    EXPECT_EQ(ALIBCErrGetLine(), line);
}

TEST(OpenForReading, OpensCloseOnExecWithoutTouchingTheErrorState) {
    testsupport::TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(dir / "present") << "a=1\n";
    ALIBCErrSet(0, nullptr, 0);
    UniqueFile fp = OpenForReading((dir / "present").c_str(), ALIBC_ERR_OPEN, "some_unit");
    ASSERT_TRUE(fp);
    // Close-on-exec keeps the descriptor from leaking into programs started while the file is
    // open.
    EXPECT_NE(fcntl(fileno(fp.get()), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(ALIBCErrGet(), 0);
}

// Each reader keeps the code and unit it has always recorded for a file that
// cannot be opened.
TEST(OpenForReading, ReadersKeepTheirRecordedUnit) {
    testsupport::TempDir dir;
    std::string missing = dir / "missing";
    const char* szMissing = missing.c_str();
    char value[16];
    SzList* pList = ALIBCSzListAlloc(0);
    SzHash* pHash = ALIBCSzHashAlloc(0);
    ASSERT_TRUE(pList && pHash);

    // The readers differ in their arguments, so each case wraps its call in a lambda. They capture
    // by reference and share one list and one hash, which stay owned by the test and are freed
    // once after the loop.
    struct Case {
        const char* unit;
        std::function<int()> read;
    } cases[] = {
        {"file_get_key_value", [&] { return ALIBCFileGetKeyValue(szMissing, "a", value, sizeof value, 0); }},
        {"file_get_keys", [&] { return ALIBCFileGetKeys(szMissing, nullptr, &pHash, "="); }},
        {"file_get_section", [&] { return ALIBCFileGetSection(szMissing, "s", &pHash); }},
        {"file_enum_section", [&] { return ALIBCFileEnumSection(szMissing, &pList); }},
        {"file_read_lines", [&] { return ALIBCFileReadLines(szMissing, &pList); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        // Without this reset the code left by the previous reader would satisfy the check for the
        // next one.
        ALIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(c.read(), -1);
        EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
        ASSERT_NE(ALIBCErrGetFile(), nullptr);
        EXPECT_STREQ(ALIBCErrGetFile(), c.unit);
    }
    ALIBCSzListFree(pList);
    ALIBCSzHashFree(pHash);
}

// A FIFO planted under a file's name (no writer ever comes) and a link to a
// device: each reader fails at once with its open code instead of waiting or
// reading without end (the alarm ends a run that hangs).
TEST(OpenForReading, RefusesFifosAndDevicesWithoutWaiting) {
    testsupport::TempDir dir;
    const std::string fifo = dir / "fifo";
    const std::string zero = dir / "zero";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    char value[16];
    SzList* pList = ALIBCSzListAlloc(0);
    SzHash* pHash = ALIBCSzHashAlloc(0);
    ASSERT_TRUE(pList && pHash);
    for (const std::string& path : {fifo, zero}) {
        SCOPED_TRACE(path);
        const char* szPath = path.c_str();
        // An unhandled SIGALRM ends the process, so a reader that blocks fails the run after 20
        // seconds. The timer covers one path and is cancelled at the end of each pass.
        alarm(20);
        errno = 0;
        EXPECT_FALSE(OpenForReading(szPath, ALIBC_ERR_OPEN, "some_unit"));
        // errno was zeroed before, so EINVAL comes from the refusal itself: the system calls on a
        // FIFO or device need not fail at all.
        EXPECT_EQ(errno, EINVAL);
        // One loop covers both hazards: opening a FIFO for reading blocks until a writer comes,
        // while /dev/zero opens at once but never reaches an end.
        EXPECT_EQ(ALIBCFileGetKeyValue(szPath, "a", value, sizeof value, 0), -1);
        EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
        EXPECT_EQ(ALIBCFileGetKeys(szPath, nullptr, &pHash, "="), -1);
        EXPECT_EQ(ALIBCFileGetSection(szPath, "s", &pHash), -1);
        EXPECT_EQ(ALIBCFileEnumSection(szPath, &pList), -1);
        EXPECT_EQ(ALIBCFileReadLines(szPath, &pList), -1);
        alarm(0);
    }
    ALIBCSzListFree(pList);
    ALIBCSzHashFree(pHash);
}

}  // namespace
