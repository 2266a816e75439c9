/*
 * Tests the library's error state (code, file name and line) and ALIBCErrorLogSet, which appends a
 * line of text to a log file. The state belongs to the calling thread and a successful call does
 * not clear it, so a check of the code has to follow the failing call directly, on the same
 * thread. The log tests work in a TempDir and read the result back with Slurp.
 */
#include "corelib/error_log_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/naos-test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = path;
        // Plain recursive removal of our own directory.
        std::filesystem::remove_all(cmd);
    }
};

TEST(ErrorState, FreshThreadHasNothingAndFailuresOverwriteAll) {
    // A new thread is needed to see the initial state, since earlier tests may have set errors on
    // the main one.
    std::thread([] {
        EXPECT_EQ(ALIBCErrGet(), 0);
        EXPECT_EQ(ALIBCErrGetFile(), nullptr);
        EXPECT_EQ(ALIBCErrGetLine(), 0);
        ALIBCErrSet(ALIBC_ERR_OPEN, "unit_a", 10);
        ALIBCErrSet(ALIBC_ERR_WRITE, "unit_b", 20);
        EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_WRITE);
        EXPECT_STREQ(ALIBCErrGetFile(), "unit_b");
        EXPECT_EQ(ALIBCErrGetLine(), 20);
    }).join();
}

TEST(ErrorState, IsPerThreadAndStickyAcrossSuccess) {
    ALIBCErrSet(ALIBC_ERR_NOT_FOUND, "main_unit", 7);
    std::thread([] { ALIBCErrSet(ALIBC_ERR_FORK, "other", 1); }).join();
    TempDir dir;
    ASSERT_EQ(ALIBCErrorLogSet((dir.path + "/log").c_str(), "ok"), 0);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_NOT_FOUND);
    EXPECT_STREQ(ALIBCErrGetFile(), "main_unit");
    EXPECT_EQ(ALIBCErrGetLine(), 7);
}

TEST(ErrorLogSet, AppendsLinesAndEmptyTextGivesLoneNewline) {
    TempDir dir;
    std::string log = dir.path + "/update.log";
    ASSERT_EQ(ALIBCErrorLogSet(log.c_str(), "first"), 0);
    ASSERT_EQ(ALIBCErrorLogSet(log.c_str(), ""), 0);
    // The percent sign must arrive unchanged, which shows that the text is not used as a printf
    // format.
    ASSERT_EQ(ALIBCErrorLogSet(log.c_str(), "100% done"), 0);
    EXPECT_EQ(Slurp(log), "first\n\n100% done\n");
}

TEST(ErrorLogSet, Failures) {
    TempDir dir;
    std::string missingDir = dir.path + "/no/such/log";
    EXPECT_EQ(ALIBCErrorLogSet(missingDir.c_str(), "x"), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_OPEN);
    struct stat st;
    // The failed call must not have created the missing parent directories.
    EXPECT_NE(stat((dir.path + "/no").c_str(), &st), 0);

    EXPECT_EQ(ALIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ALIBCErrorLogSet((dir.path + "/l").c_str(), nullptr), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);

    // A full device: the write cannot reach the file.
    EXPECT_EQ(ALIBCErrorLogSet("/dev/full", "x"), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_WRITE);
}

}  // namespace
