// Checksum files and directory verification: a line written by the writer
// verifies, with and without its trailer, and stops verifying once a value
// or the file changes; any checksum file that passes the strict check passes
// the lenient one.
#include <fuzzer/FuzzedDataProvider.h>

#include <dirent.h>

#include <cinttypes>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/cksum/cksum_check_dir.h"
#include "lib/cksum/cksum_sample.h"

namespace {

std::string SafeName(std::string raw) {
    std::string name;
    for (char c : raw)
        if (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') name += c;
    if (name.empty() || name == "." || name == ".." || name == kArdoCksumFileName) name = "f";
    return name;
}

// The directory of one input, emptied of the previous input's files.
std::string FreshDir() {
    const std::string dir = fuzz::ScratchDir() + "/dir";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fuzz::Die("mkdir");
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && unlinkat(dirfd(d), e->d_name, 0) != 0) {
                if (DIR* sub = opendir((dir + "/" + e->d_name).c_str())) {
                    while (dirent* f = readdir(sub))
                        if (f->d_name[0] != '.') unlinkat(dirfd(sub), f->d_name, 0);
                    closedir(sub);
                }
                unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
            }
        closedir(d);
    }
    return dir;
}

struct Line {
    std::string crc, size, name;
    long field4 = 0, sample = 0;
    std::string Text() const {
        return crc + " " + size + " " + name + " " + std::to_string(field4) + " " + std::to_string(sample) + "\n";
    }
};

// The writer's line for the file at path, listed as listed.
Line WrittenLine(const std::string& path, const std::string& listed) {
    char szOut[512];
    FUZZ_CHECK(ARDOCksumOutput(path.c_str(), listed.c_str(), szOut, sizeof szOut) == 0);
    std::string out(szOut);
    size_t a = out.find(' '), b = out.find(' ', a + 1);
    Line line{out.substr(0, a), out.substr(a + 1, b - a - 1), out.substr(b + 1)};
    long offset = -1, sample = 0, size = 0;
    FUZZ_CHECK(ARDOCksumSample(path.c_str(), &offset, &sample, &size) == 0);
    line.field4 = size + offset;
    line.sample = sample;
    return line;
}

// Several files, listed in any order, with blanks or tabs between the
// fields and names that resolve inside the directory, verify with their
// trailer; a line for a file outside the directory (with the right values)
// never does.
void SeveralFiles(FuzzedDataProvider& in, const std::string& dir) {
    mkdir((dir + "/sub").c_str(), 0755);
    std::vector<Line> lines;
    long sumSize = 0, sumField4 = 0, sumSample = 0;
    for (int i = in.ConsumeIntegralInRange(1, 4); i > 0; --i) {
        const std::string name = "file" + std::to_string(i);
        const int where = in.ConsumeIntegralInRange(0, 2);   // "name", "./name", "sub/name"
        const std::string listed = where == 0 ? name : where == 1 ? "./" + name : "sub/" + name;
        const std::string path = dir + "/" + (where == 2 ? "sub/" + name : name);
        fuzz::WriteFile(path, in.ConsumeRandomLengthString(2048));
        Line line = WrittenLine(path, listed);
        sumSize += std::stol(line.size);
        sumField4 += line.field4;
        sumSample += line.sample;
        lines.push_back(line);
    }
    // Any order: each line stands for itself.
    for (size_t i = lines.size(); i > 1; --i) std::swap(lines[i - 1], lines[in.ConsumeIntegralInRange<size_t>(0, i - 1)]);
    const char* const kGaps[] = {" ", "\t", "  ", " \t "};
    std::string text;
    for (const Line& l : lines) {
        const char* gap = kGaps[in.ConsumeIntegralInRange<size_t>(0, 3)];
        text += l.crc + gap + l.size + gap + l.name + gap + std::to_string(l.field4) + gap + std::to_string(l.sample) + "\n";
    }
    auto trailer = [](long size, long field4, long sample) {
        return std::string("#") + kArdoCksumTrailerWord + " " + std::to_string(size) + " " + std::to_string(field4) +
               " " + std::to_string(sample) + "\n";
    };
    fuzz::WriteFile(dir + "/" + kArdoCksumFileName, text + trailer(sumSize, sumField4, sumSample));
    FUZZ_CHECK(ARDOCksumCheckDir(dir.c_str(), 1) == 0);
    // A wrong sum in the trailer fails even the lenient check.
    fuzz::WriteFile(dir + "/" + kArdoCksumFileName, text + trailer(sumSize + 1, sumField4, sumSample));
    FUZZ_CHECK(ARDOCksumVerifyDir(dir.c_str()) != 0);

    // A file beside the directory, named through "..", a link or a detour.
    const std::string outside = dir + "-outside";
    const std::string base = outside.substr(outside.rfind('/') + 1);
    fuzz::WriteFile(outside, "outside");
    const int how = in.ConsumeIntegralInRange(0, 2);
    std::string listed = how == 0 ? "../" + base : how == 1 ? "link" : "sub/../../" + base;
    if (how == 1) {
        unlink((dir + "/link").c_str());
        FUZZ_CHECK(symlink(outside.c_str(), (dir + "/link").c_str()) == 0);
    }
    Line escape = WrittenLine(outside, listed);
    fuzz::WriteFile(dir + "/" + kArdoCksumFileName, escape.Text() + text);
    FUZZ_CHECK(ARDOCksumVerifyDir(dir.c_str()) != 0);
}

}  // namespace

FUZZ_INITIALIZE_WITH_PRIVATE_PATHS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 4);
    const std::string dir = FreshDir();
    const std::string sumPath = dir + "/" + kArdoCksumFileName;

    if (mode == 0) {
        // Any checksum file over one file "f": strict passing implies lenient passing.
        std::string sums = in.ConsumeRandomLengthString(4096);
        fuzz::WriteFile(dir + "/f", in.ConsumeRemainingBytesAsString());
        fuzz::WriteFile(sumPath, sums);
        int lenient = ARDOCksumVerifyDir(dir.c_str());
        int strict = ARDOCksumCheckDir(dir.c_str(), 1);
        FUZZ_CHECK(strict != 0 || lenient == 0);
        FUZZ_CHECK(lenient == ARDOCksumCheckDir(dir.c_str(), 0));
        return 0;
    }

    if (mode == 4) {
        SeveralFiles(in, dir);
        return 0;
    }

    // One written line: its fields parse back and the directory verifies.
    const std::string name = SafeName(in.ConsumeRandomLengthString(40));
    const bool trailer = in.ConsumeBool();
    const int change = in.ConsumeIntegralInRange(0, 4);   // 0 none, 1 crc, 2 size, 3 sample, 4 content
    const long delta = in.ConsumeIntegralInRange<long>(1, 1000);
    std::string content = in.ConsumeRemainingBytesAsString();
    const std::string path = dir + "/" + name;
    fuzz::WriteFile(path, content);

    char szOut[512];
    FUZZ_CHECK(ARDOCksumOutput(path.c_str(), name.c_str(), szOut, sizeof szOut) == 0);
    Line line;
    {
        std::string out(szOut);
        size_t a = out.find(' '), b = out.find(' ', a + 1);
        FUZZ_CHECK(a != std::string::npos && b != std::string::npos);
        line.crc = out.substr(0, a);
        line.size = out.substr(a + 1, b - a - 1);
        line.name = out.substr(b + 1);
        FUZZ_CHECK(line.name == name && line.size == std::to_string(content.size()));
        FUZZ_CHECK(ARDOCksumCompareOutput(szOut, line.crc.c_str(), line.size.c_str()) == 0);
        std::string otherSize = std::to_string(content.size() + static_cast<size_t>(delta));
        FUZZ_CHECK(ARDOCksumCompareOutput(szOut, line.crc.c_str(), otherSize.c_str()) != 0);
    }
    long offset = -1, sample = 0, fileSize = 0;
    FUZZ_CHECK(ARDOCksumSample(path.c_str(), &offset, &sample, &fileSize) == 0);
    FUZZ_CHECK(fileSize == static_cast<long>(content.size()));
    line.field4 = fileSize + offset;
    line.sample = sample;
    // A checker handed field 4 finds the same sample again.
    long again = line.field4, sample2 = 0, size2 = 0;
    FUZZ_CHECK(ARDOCksumSample(path.c_str(), &again, &sample2, &size2) == 0 && sample2 == sample);

    std::string text = line.Text();
    if (trailer)
        text += std::string("#") + kArdoCksumTrailerWord + " " + std::to_string(fileSize) + " " +
                std::to_string(line.field4) + " " + std::to_string(line.sample) + "\n";
    fuzz::WriteFile(sumPath, text);
    FUZZ_CHECK(ARDOCksumCheckDir(dir.c_str(), trailer ? 1 : 0) == 0);
    FUZZ_CHECK(ARDOCksumVerifyDir(dir.c_str()) == 0);
    if (!trailer) FUZZ_CHECK(ARDOCksumCheckDir(dir.c_str(), 1) != 0);
    if (change == 0) return 0;

    Line bad = line;
    if (change == 1) {
        bad.crc = std::to_string((strtoull(line.crc.c_str(), nullptr, 10) + static_cast<unsigned long long>(delta)) &
                                 0xffffffffULL);
        if (bad.crc == line.crc) return 0;
    } else if (change == 2) {
        bad.size = std::to_string(content.size() + static_cast<size_t>(delta));
    } else if (change == 3) {
        bad.sample = line.sample + delta;
    } else {
        if (content.empty()) return 0;
        content[static_cast<size_t>(delta) % content.size()] ^= static_cast<char>(1 + delta % 255);
        fuzz::WriteFile(path, content);
    }
    fuzz::WriteFile(sumPath, bad.Text());
    FUZZ_CHECK(ARDOCksumVerifyDir(dir.c_str()) != 0);
    return 0;
}
