/*
 * Checks the CRC routines against GNU cksum and against each other. RunCapture runs
 * /usr/bin/cksum, and its output must equal the line ARDOCksumOutput formats for the same file.
 * RandomBytes supplies the data from generators with fixed seeds, so a failure comes back with the
 * same bytes. Other tests compare the computing methods from arbitrary starting states and check
 * the error codes.
 */
#include "lib/cksum/cksum_crc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/cksum/cksum_sample.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using testsupport::TempDir;

// Runs a program from an argument vector and returns what it prints.
std::string RunCapture(const std::vector<std::string>& args, int* pStatus) {
    // Both pipe ends close on exec; only the copy that dup2 puts on the child's stdout survives.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to close before reading: while it is open, read never sees end of
    // file and the loop below hangs.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // The wait comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit. A failed spawn leaves -1, which cannot pass for exit 0.
    int status = -1;
    if (rc == 0)
        waitpid(pid, &status, 0);
    *pStatus = status;
    return out;
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// The routine gives exactly the CRC and size GNU cksum prints without
// options, on sizes around every boundary of the table and folding paths.
TEST(CksumCrc, MatchesGnuCksumOnManySizes) {
    TempDir dir;
    std::mt19937_64 rng(42);
    const std::vector<size_t> sizes = {0,    1,    2,     3,     4,     5,     7,      8,      15,
                                       16,   17,   127,   128,   255,   256,   257,    511,    512,
                                       513,  1023, 1024,  1025,  4096,  65535, 65536,  262143, 262144,
                                       262145, 1000003, (3u << 20) + 7, 5u << 20};
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::string path = dir.path() + "/f";
        // The temporary stream is destroyed at the end of this statement, which flushes the file
        // before it is read; reopening truncates the previous content.
        std::ofstream(path, std::ios::binary) << RandomBytes(rng, size);
        int status = -1;
        std::string gnu = RunCapture({"/usr/bin/cksum", path}, &status);
        ASSERT_EQ(status, 0);
        char line[512];
        ASSERT_EQ(ARDOCksumOutput(path.c_str(), path.c_str(), line, sizeof(line)), 0);
        EXPECT_EQ(std::string(line) + "\n", gnu);
    }
}

TEST(CksumCrc, KnownValues) {
    // cksum of "" and of "123456789" (the CRC check string).
    EXPECT_EQ(ARDOCksumCrcBuffer("", 0), 4294967295u);
    EXPECT_EQ(ARDOCksumCrcBuffer("123456789", 9), 930766865u);
}

// Every way of computing gives the same state, whatever the length, the
// alignment and the starting state, also when a stream is fed in pieces.
TEST(CksumCrc, AllMethodsAgreeOnLengthsAlignmentsAndPieces) {
    std::mt19937_64 rng(7);
    std::string data = RandomBytes(rng, 40000);
    const ArdoCksumCrcMethod methods[] = {ArdoCksumCrcMethod::kTable, ArdoCksumCrcMethod::kClmul,
                                          ArdoCksumCrcMethod::kWideClmul};
    for (int i = 0; i < 400; ++i) {
        size_t off = rng() % 64;
        // The first 100 rounds step through 0, 11, 22 up to 1089; the rest draw a length that
        // still fits behind off.
        size_t len = i < 100 ? static_cast<size_t>(i) * 11 : rng() % (data.size() - off);
        uint32_t start = static_cast<uint32_t>(rng());
        uint32_t want = ARDOCksumCrcUpdateWith(ArdoCksumCrcMethod::kTable, start, data.data() + off, len);
        // No support query guards this loop, so each method must return the right state on
        // whatever processor runs the test.
        for (auto m : methods) {
            ASSERT_EQ(ARDOCksumCrcUpdateWith(m, start, data.data() + off, len), want)
                << "method " << static_cast<int>(m) << " len " << len << " off " << off;
        }
        size_t cut = len ? rng() % len : 0;
        uint32_t pieces = ARDOCksumCrcUpdate(start, data.data() + off, cut);
        pieces = ARDOCksumCrcUpdate(pieces, data.data() + off + cut, len - cut);
        ASSERT_EQ(pieces, want);
    }
    EXPECT_TRUE(ARDOCksumCrcMethodSupported(ArdoCksumCrcMethod::kTable));
}

TEST(CksumCrc, FileErrors) {
    TempDir dir;
    uint32_t crc = 0;
    uint64_t size = 0;
    EXPECT_EQ(ARDOCksumFile((dir.path() + "/missing").c_str(), &crc, &size), ALIBC_ERR_OPEN);
    // A directory can be opened for reading, but read then fails, hence the different code.
    EXPECT_EQ(ARDOCksumFile(dir.path().c_str(), &crc, &size), ALIBC_ERR_READ);
    char line[8];
    std::ofstream(dir.path() + "/f") << "x";
    // " 1 f" and the terminator take 5 of the 8 bytes, leaving 3 for the CRC digits.
    EXPECT_EQ(ARDOCksumOutput((dir.path() + "/f").c_str(), "f", line, sizeof(line)), ALIBC_ERR_BUFFER_TOO_SMALL);
}

}  // namespace
