// The installed files a delta refers to: opened below the root without
// links, regular files only; the check names the first file (in table
// order) that differs, whatever the number of threads.
#include "delta/delta_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteText;

DELTA_BASE_FILE BaseOf(const std::string& path, const std::string& content) {
    return {path, content.size(), DeltaBaseHash(content)};
}

// Opens the root anew for each call. The test below deletes and recreates that directory between
// cases, and a descriptor kept from before would still refer to the deleted one.
DELTA_BASE_CHECK Check(const std::string& root, const DELTA_HEADER& h, unsigned threads) {
    UniqueFd fd;
    std::string why;
    EXPECT_TRUE(DeltaBaseDir::OpenPath(root, &fd, &why)) << why;
    DeltaBaseDir source(std::move(fd));
    return DeltaCheckBase(h, source, threads);
}

TEST(DeltaBase, NamesTheFirstFileThatDiffers) {
    TempDir dir;
    const std::string root = dir / "root";
    DELTA_HEADER h;
    for (int i = 0; i < 40; i++) {
        std::string path = "usr/share/f" + std::to_string(i);
        // Each file has its own length, 1000 + i, filled with one letter: f7 is 1007 times 'h'.
        // The cases below rely on these numbers.
        std::string content(1000 + static_cast<size_t>(i), static_cast<char>('a' + i % 26));
        std::filesystem::create_directories(root + "/usr/share");
        WriteText(root + "/" + path, content);
        // Entries are added in the order of i, so a file's number is also its index in the table:
        // f7 is entry 7.
        h.bases.push_back(BaseOf(path, content));
    }
    // Checked first on untouched files, so that the later refusals come from the change made and
    // not from the setup.
    for (unsigned threads : {1u, 2u, 8u}) EXPECT_TRUE(Check(root, h, threads).ok) << threads;

    std::filesystem::create_directories(root + "/usr/real");
    std::filesystem::create_directories(root + "/usr/dir");
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* reason;
    };
    // "changed" keeps the 1007 bytes, so only the hash can tell; "longer" keeps the letter, so the
    // size does. The link points to f8, a good regular file, and is refused all the same.
    const std::vector<Case> cases = {
        {"changed", [&] { WriteText(root + "/usr/share/f7", std::string(1007, 'X')); }, "usr/share/f7 differs"},
        {"longer", [&] { WriteText(root + "/usr/share/f7", std::string(1008, 'h')); }, "has 1008 bytes"},
        {"missing", [&] { unlink((root + "/usr/share/f7").c_str()); }, "usr/share/f7 is missing"},
        {"a link", [&] {
             unlink((root + "/usr/share/f7").c_str());
             symlink("f8", (root + "/usr/share/f7").c_str());
         }, "usr/share/f7 is a link"},
        {"a directory", [&] {
             unlink((root + "/usr/share/f7").c_str());
             mkdir((root + "/usr/share/f7").c_str(), 0755);
         }, "is not a regular file"},
        {"a FIFO", [&] {
             unlink((root + "/usr/share/f7").c_str());
             // A plain open of a FIFO for reading waits for a writer, and there is none here, so
             // this case also shows that the check returns.
             mkfifo((root + "/usr/share/f7").c_str(), 0644);
         }, "is not a regular file"},
        {"directory replaced by a link", [&] {
             // The files stay reachable and unchanged through the new link, so only the rule
             // against links on the way can refuse them. The rename needs usr/real, which is why
             // it is recreated for each case.
             std::filesystem::rename(root + "/usr/share", root + "/usr/real/share");
             symlink("real/share", (root + "/usr/share").c_str());
         }, "usr/share/f0 has a link or a file where its directory usr/share should be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files as they were, then one change.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root + "/usr/share");
        std::filesystem::create_directories(root + "/usr/real");
        for (int i = 0; i < 40; i++)
            WriteText(root + "/usr/share/f" + std::to_string(i),
                      std::string(1000 + static_cast<size_t>(i), static_cast<char>('a' + i % 26)));
        c.change();
        // Another file further on differs too: the first one is named.
        WriteText(root + "/usr/share/f30", "x");
        // The same damage is checked with one thread and with several, where f30 may be found
        // before f7; the answer must not depend on that.
        for (unsigned threads : {1u, 3u}) {
            DELTA_BASE_CHECK r = Check(root, h, threads);
            EXPECT_FALSE(r.ok);
            // With the directory replaced, all the files are affected and the first entry, f0, is
            // named; otherwise it is f7. The name is made a std::string because comparing two char
            // pointers would compare addresses.
            EXPECT_EQ(r.index, std::string(c.name) == "directory replaced by a link" ? 0u : 7u) << threads;
            EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        }
    }
}

}  // namespace
