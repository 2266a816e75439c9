#include "lib/cksum/cksum_check_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/cksum/cksum_sample.h"
#include "support/appliance.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A protected directory "pd" inside a temporary directory, so that tests can
// place files beside it.
class CksumCheckDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = root_ + "/pd";
        fs::create_directory(dir_);
    }

    void Write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    void WriteFile(const std::string& name, const std::string& content) { Write(dir_ + "/" + name, content); }
    void SetChecksum(const std::string& text) { Write(dir_ + "/checksum.ardo", text); }

    // The line a writer produces for a listed file: the cksum output line,
    // then field 4 and field 5 from a random sample.
    std::string Line(const std::string& name) {
        char out[512];
        EXPECT_EQ(ARDOCksumOutput((dir_ + "/" + name).c_str(), name.c_str(), out, sizeof(out)), 0);
        long offset = -1, sample = 0, size = 0;
        EXPECT_EQ(ARDOCksumSample((dir_ + "/" + name).c_str(), &offset, &sample, &size), 0);
        char line[600];
        snprintf(line, sizeof(line), "%s %ld %ld\n", out, size + offset, sample);
        return line;
    }
    // Fields 1 to 3 of a writer's line.
    std::string Head(const std::string& name) {
        char out[512];
        EXPECT_EQ(ARDOCksumOutput((dir_ + "/" + name).c_str(), name.c_str(), out, sizeof(out)), 0);
        return out;
    }

    int Check(int required) { return ARDOCksumCheckDir(dir_.c_str(), required); }

    testsupport::TempDir tmp_;
    std::string root_ = tmp_.path();
    std::string dir_;
};

TEST_F(CksumCheckDir, TrailerOptionalOrRequired) {
    WriteFile("zImage", "kernel image bytes");
    WriteFile("rd.gz", std::string(100000, 'r'));
    std::string a = Line("zImage"), b = Line("rd.gz");
    SetChecksum(a + b);
    EXPECT_EQ(Check(0), 0);
    EXPECT_EQ(ARDOCksumVerifyDir(dir_.c_str()), 0);
    EXPECT_EQ(Check(1), ALIBC_ERR_CKSUM_MISMATCH);

    // The sums of fields 2, 4 and 5 over both lines.
    long f2 = 0, f4 = 0, f5 = 0;
    for (const std::string& l : {a, b}) {
        char c[32], n[256];
        long s, p, x;
        ASSERT_EQ(sscanf(l.c_str(), "%31s %ld %255s %ld %ld", c, &s, n, &p, &x), 5);
        f2 += s, f4 += p, f5 += x;
    }
    auto trailer = [](const char* head, long x, long y, long z) {
        return std::string(head) + std::to_string(x) + " " + std::to_string(y) + "\t" + std::to_string(z) + "\n";
    };
    for (const char* head : {"#Ardocksum ", "# \tArdocksum  "}) {
        SetChecksum(a + b + trailer(head, f2, f4, f5) + "anything after the trailer\n\n");
        EXPECT_EQ(Check(0), 0) << head;
        EXPECT_EQ(Check(1), 0) << head;
    }
    // Any sum off by one, a missing sum, a wrong word.
    const std::vector<std::string> bad = {
        trailer("#Ardocksum ", f2 + 1, f4, f5), trailer("#Ardocksum ", f2, f4 - 1, f5),
        trailer("#Ardocksum ", f2, f4, f5 + 1), "#Ardocksum " + std::to_string(f2) + " " + std::to_string(f4) + "\n",
        trailer("#Ardocksumx ", f2, f4, f5),    trailer("#ardocksum ", f2, f4, f5),
        "# a comment\n"};
    for (const std::string& t : bad) {
        SetChecksum(a + b + t);
        EXPECT_EQ(Check(0), ALIBC_ERR_CKSUM_MISMATCH) << t;
        EXPECT_EQ(Check(1), ALIBC_ERR_CKSUM_MISMATCH) << t;
    }
    // The last line without its newline ends the check.
    SetChecksum(a + b.substr(0, b.size() - 1));
    EXPECT_EQ(Check(0), 0);
    EXPECT_EQ(Check(1), ALIBC_ERR_CKSUM_MISMATCH);
}

TEST_F(CksumCheckDir, EmptyOrTrailerOnlyOrEmptyLineFails) {
    WriteFile("a", "aaaa");
    WriteFile("b", "bbbbbbbb");
    std::string a = Line("a"), b = Line("b");
    for (const std::string& text : {std::string(), std::string("#Ardocksum 0 0 0\n"), a + "\n" + b,
                                    std::string("\n") + a, a + "   \n" + b, a + "\t\n"}) {
        SetChecksum(text);
        EXPECT_EQ(Check(0), ALIBC_ERR_CKSUM_MISMATCH) << "[" << text << "]";
    }
    fs::remove(dir_ + "/checksum.ardo");
    EXPECT_EQ(Check(0), ALIBC_ERR_OPEN);
    EXPECT_EQ(ARDOCksumVerifyDir(nullptr), ALIBC_ERR_CKSUM_NO_DIR);
    EXPECT_EQ(ARDOCksumVerifyDir(""), ALIBC_ERR_CKSUM_NO_DIR);
    EXPECT_EQ(ARDOCksumCheckDir(nullptr, 1), ALIBC_ERR_CKSUM_NO_DIR);
}

TEST_F(CksumCheckDir, PathsMustStayInsideTheDirectory) {
    Write(root_ + "/outside", "secret");
    fs::create_directory(root_ + "/pd2");
    Write(root_ + "/pd2/f", "sibling");
    WriteFile("good", "good");
    fs::create_directory(dir_ + "/sub");
    fs::create_symlink(root_ + "/outside", dir_ + "/link");
    fs::create_symlink(root_, dir_ + "/sub/up");
    // Lines that are right in every number, only the place is wrong.
    auto line = [&](const std::string& target, const std::string& name) {
        char out[512];
        EXPECT_EQ(ARDOCksumOutput(target.c_str(), name.c_str(), out, sizeof(out)), 0);
        long offset = -1, sample = 0, size = 0;
        EXPECT_EQ(ARDOCksumSample(target.c_str(), &offset, &sample, &size), 0);
        return std::string(out) + " " + std::to_string(size + offset) + " " + std::to_string(sample) + "\n";
    };
    // The same kind of line for a file inside passes.
    SetChecksum(line(dir_ + "/good", "good"));
    ASSERT_EQ(Check(0), 0);
    for (const std::string name : {"../outside", "sub/../../outside", "link", "sub/up/outside", "../pd2/f"}) {
        std::string target = name == "../pd2/f" ? root_ + "/pd2/f" : root_ + "/outside";
        SetChecksum(Line("good") + line(target, name));
        EXPECT_EQ(Check(0), ALIBC_ERR_CKSUM_MISMATCH) << name;
    }
    // A listed file that does not exist fails at the same step.
    SetChecksum(Line("good") + "4294967295 0 missing 0 2767\n");
    EXPECT_EQ(Check(0), ALIBC_ERR_CKSUM_MISMATCH);
    // ".." that stays inside is fine.
    SetChecksum("  " + Line("good").replace(Line("good").find("good"), 4, "sub/../good"));
    EXPECT_EQ(Check(0), 0);
}

TEST_F(CksumCheckDir, SampleOffsetsAndMoveRule) {
    WriteFile("ten", "\x01\x02\x04\x08\x10\x20\x40\x80\xff\xfe");
    WriteFile("two", "\xf0\x0f");
    WriteFile("empty", "");
    const std::string ten = Head("ten"), two = Head("two"), empty = Head("empty");
    struct Case {
        std::string line;
        int want;
    };
    const std::vector<Case> cases = {
        // offset 7 moves to 3: bytes 3 to 6 are 8 + 16 + 32 + 64.
        {ten + " 17 120\n", 0},
        {ten + " 17 121\n", ALIBC_ERR_CKSUM_MISMATCH},
        // offset 0 is not moved: 1 + 2 + 4 + 8.
        {ten + " 10 15\n", 0},
        // offset 6: 6 + 3 < 10, no move: 64 + 128 + 255 + 254.
        {ten + " 16 701\n", 0},
        // offset 2 with 2 + 3 < 10... and offset 1 not moved either.
        {ten + " 11 30\n", 0},
        {ten + " 9 15\n", ALIBC_ERR_CKSUM_OFFSET},
        // Far past the end: the moved position is still outside.
        {ten + " 110 0\n", ALIBC_ERR_READ},
        // A 2-byte file is summed whole whatever the offset.
        {two + " 2 255\n", 0},
        {two + " 12 255\n", 0},
        {two + " 3 255\n", 0},
        {two + " 1 255\n", ALIBC_ERR_CKSUM_OFFSET},
        // An empty file: field 4 is not checked, field 5 must be 2767.
        {empty + " 0 2767\n", 0},
        {empty + " 99 2767\n", 0},
        {empty + " 0 0\n", ALIBC_ERR_CKSUM_MISMATCH},
    };
    for (const Case& c : cases) {
        SetChecksum(c.line);
        EXPECT_EQ(Check(0), c.want) << c.line;
    }
}

TEST_F(CksumCheckDir, ContentAndFieldChangesFail) {
    std::string content(5000, 'x');
    WriteFile("f", content);
    // The sample at offset 0: bytes 0 to 3.
    std::string line = Head("f") + " 5000 480\n";
    SetChecksum(line);
    ASSERT_EQ(Check(0), 0);
    // One changed byte outside the sample: only the checksum notices.
    for (size_t pos : {size_t{4}, size_t{1234}, size_t{4999}}) {
        std::string changed = content;
        changed[pos] = 'y';
        WriteFile("f", changed);
        EXPECT_EQ(Check(0), ALIBC_ERR_CKSUM_MISMATCH) << pos;
    }
    WriteFile("f", content);
    ASSERT_EQ(Check(0), 0);
    char c[32], n[256];
    long s, p, x;
    ASSERT_EQ(sscanf(line.c_str(), "%31s %ld %255s %ld %ld", c, &s, n, &p, &x), 5);
    const std::string cs(c), ss = std::to_string(s), ps = std::to_string(p), xs = std::to_string(x);
    const std::vector<std::string> bad = {
        std::to_string(std::stoul(cs) ^ 1) + " " + ss + " f " + ps + " " + xs + "\n",  // checksum
        cs + " 0" + ss + " f " + ps + " " + xs + "\n",                                  // size as other text
        cs + " " + ss + " f " + ps + "\n",                                               // no field 5
        cs + " " + ss + " f\n",                                                          // no field 4
        cs + " " + ss + "\n",                                                            // no name
        cs + " " + ss + " " + std::string(300, 'f') + " " + ps + " " + xs + "\n",      // name too long
        cs + "0000000000000000 " + ss + " f " + ps + " " + xs + "\n",                   // field 1 too long
    };
    for (const std::string& l : bad) {
        SetChecksum(l);
        EXPECT_EQ(Check(0), ALIBC_ERR_CKSUM_MISMATCH) << l;
    }
    // Tabs, leading blanks and trailing words are fine.
    SetChecksum("\t " + cs + "\t" + ss + "  f\t" + ps + " " + xs + " trailing words\n");
    EXPECT_EQ(Check(0), 0);
}

TEST_F(CksumCheckDir, LinksDevicesAndFifos) {
    WriteFile("target", "0123456789");
    fs::create_symlink("target", dir_ + "/link");  // link size 6
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mknod((dir_ + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((dir_ + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    fs::create_directory(dir_ + "/subdir");
    struct Case {
        std::string line;
        int want;
    };
    const std::vector<Case> cases = {
        {"0 6 link 9 3\n", 0},
        {"0 6 link 9 4\n", ALIBC_ERR_CKSUM_MISMATCH},
        {"0 6 link 5 0\n", ALIBC_ERR_CKSUM_OFFSET},
        {"0 7 link 9 3\n", ALIBC_ERR_CKSUM_MISMATCH},
        {"0 0 fifo 51 1824\n", 0},
        {"0 0 fifo 0 1824\n", 0},
        {"0 0 fifo 51 1814\n", ALIBC_ERR_CKSUM_MISMATCH},
        {"0 0 chr 130 1814\n", 0},
        {"0 0 chr 130 2552\n", ALIBC_ERR_CKSUM_MISMATCH},
        {"1 0 chr 130 1814\n", ALIBC_ERR_CKSUM_MISMATCH},
        {"0 0 blk 117 2552\n", 0},
        {"0 0 blk 117 1824\n", ALIBC_ERR_CKSUM_MISMATCH},
        // A directory cannot be summed.
        {"0 4096 subdir 4096 0\n", ALIBC_ERR_SYSCALL},
    };
    for (const Case& c : cases) {
        SetChecksum(c.line);
        EXPECT_EQ(Check(0), c.want) << c.line;
    }
    // A writer's lines for every kind verify together, trailer included.
    std::string all;
    long f2 = 0, f4 = 0, f5 = 0;
    for (const char* name : {"target", "link", "fifo", "chr", "blk"}) {
        std::string path = dir_ + "/" + name;
        long offset = -1, sample = 0, size = 0;
        ASSERT_EQ(ARDOCksumSample(path.c_str(), &offset, &sample, &size), 0);
        struct stat st {};
        lstat(path.c_str(), &st);
        std::string head = S_ISREG(st.st_mode)   ? Head(name)
                           : S_ISLNK(st.st_mode) ? "0 " + std::to_string(size) + " " + name
                                                 : std::string("0 0 ") + name;
        all += head + " " + std::to_string(size + offset) + " " + std::to_string(sample) + "\n";
        f2 += size, f4 += size + offset, f5 += sample;
    }
    SetChecksum(all + "#Ardocksum " + std::to_string(f2) + " " + std::to_string(f4) + " " + std::to_string(f5) + "\n");
    EXPECT_EQ(Check(1), 0);
}

}  // namespace

namespace {

// Only the two path problems are logged, each with its own message.
TEST(CksumCheckDirAppliance, PathProblemsAreLogged) {
    appliance::Appliance a;
    a.WriteFile("/boot/pd/f", "content");
    a.WriteFile("/boot/outside", "content");
    a.Symlink("/boot/outside", "/boot/pd/link");
    auto check = [&](const std::string& checksum) {
        a.WriteFile("/boot/pd/checksum.ardo", checksum);
        a.ClearSyslog();
        return a.RunFn([] { return ARDOCksumVerifyDir("/boot/pd") == ALIBC_ERR_CKSUM_MISMATCH ? 0 : 1; }).status;
    };
    auto logged = [&] {
        std::vector<std::string> m = a.SyslogMessages();
        return m.size() == 1 && m[0].rfind("cksum_check_dir:", 0) == 0 ? m[0].substr(m[0].find(' ') + 1) : "";
    };
    EXPECT_EQ(check("1 7 ../outside 7 0\n"), 0);
    EXPECT_EQ(logged(), "Realpath is not compatible with input path");
    EXPECT_EQ(check("1 7 link 7 0\n"), 0);
    EXPECT_EQ(logged(), "Realpath is not compatible with input path");
    EXPECT_EQ(check("1 7 missing 7 0\n"), 0);
    EXPECT_EQ(logged().rfind("Failed to get realpath[0x0700 cksum_check_dir:", 0), 0u) << logged();
    // A plain mismatch is not logged.
    EXPECT_EQ(check("1 7 f 7 0\n"), 0);
    EXPECT_TRUE(a.SyslogMessages().empty());
}

}  // namespace
