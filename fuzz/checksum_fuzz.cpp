// Checksum files and directory verification: a line written by the writer
// verifies, with and without its trailer, and stops verifying once a value
// or the file changes; any checksum file that passes the strict check passes
// the lenient one.
#include <fuzzer/FuzzedDataProvider.h>

#include <dirent.h>

#include <cinttypes>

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
    std::string cmd;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fuzz::Die("mkdir");
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    return dir;
}

struct Line {
    std::string crc, size, name;
    long field4 = 0, sample = 0;
    std::string Text() const { return crc + " " + size + " " + name + " " + std::to_string(field4) + " " + std::to_string(sample) + "\n"; }
};

}  // namespace



extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateFixedPaths();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 3);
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
