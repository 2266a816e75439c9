/*
 * Generates reproducible sample files and writes them out as a patch directory with its checksum
 * file. SampleContent derives the bytes from name, size and seed alone, so a test can compute the
 * expected content again instead of storing it. WriteSamplePatch writes the files and VERSION
 * first, then reads each listed file back through SampleChecksumLine, and writes the checksum file
 * last with the sums of those lines. Failures come back as an empty string or -1, with a message
 * on stderr from the writing functions.
 */
#include "support/sample_patch.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "lib/cksum/cksum_check_dir.h"
#include "lib/cksum/cksum_sample.h"

namespace testsupport {

// The seed changes only the contents; names and sizes are the same for every seed, so old and new
// images of one name differ in bytes but not in length.
SamplePatch DefaultBootPatch(unsigned seed) {
    SamplePatch patch;
    patch.seed = seed;
    patch.files = {
        {"zImage", kSampleKernelSize},
        {"rd.gz", kSampleRamdiskSize},
        {"grub_cksum.ardo", 1 + 210},
        {"hda1.tgz", 64 * 1024 + 5},
        {"updater", 96 * 1024 + 7},
    };
    return patch;
}

// PrepareFullUpdate replaces the extractsize line by searching for it after a newline, so that key
// must not become the first line.
std::string SamplePatchVersion() {
    return "unique=\"ardo_x86_64_qn480\"\nmajorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\n"
           "productversion=\"7.1\"\nbuildnumber=\"42218\"\nextractsize=\"1048576\"\n"
           "packageextractsize=\"2048\"\nindexdbextractsize=\"0\"\nardohdpackimgextractsize=\"512\"\n";
}

// Lower in version and build number than SamplePatchVersion (6.2.3 against 7.1), so the sample
// patch is an upgrade for this system.
std::string SampleSystemVersion() {
    return "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nproductversion=\"6.2.3\"\n"
           "buildnumber=\"25556\"\n";
}

// The unique value has to match the one in SamplePatchVersion, so that patch and system name the
// same model.
std::string SampleSystemInfo() { return "unique=\"ardo_x86_64_qn480\"\n"; }

std::string SampleContent(const std::string& name, size_t size, unsigned seed) {
    // xorshift64 seeded from the name and the seed.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    // Mixing in the name gives files of one seed different streams. The size takes no part, so a
    // shorter content is the beginning of a longer one, apart from the header fields set below.
    for (unsigned char c : name) x = (x ^ c) * 0x100000001B3ull;
    std::string content(size, '\0');
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        content[i] = static_cast<char>(x >> 24);
    }
    auto put = [&content](size_t at, std::initializer_list<unsigned> bytes) {
        for (unsigned b : bytes) content[at++] = static_cast<char>(b);
    };
    // The minimum of 4096 keeps the subtraction from wrapping and every header field inside the
    // buffer, as put does not check bounds. At 4096 bytes the payload is 1536, stored low byte
    // first as 00 06 00 00.
    if (name == "zImage" && size >= 4096) {
        // The x86 boot protocol 2.15 header: 4 setup sectors after the boot
        // sector, its signature, "HdrS", loaded high, a 64-bit entry, the
        // payload filling the protected-mode part.
        const auto payload = static_cast<uint32_t>(size - 5 * 512);
        put(0x1F1, {4});
        put(0x1FE, {0x55, 0xAA});
        put(0x202, {'H', 'd', 'r', 'S', 0x0F, 0x02});
        put(0x211, {0x01});
        put(0x236, {0x01, 0x00});
        put(0x248, {0, 0, 0, 0, payload & 0xFFu, (payload >> 8) & 0xFFu, (payload >> 16) & 0xFFu, payload >> 24});
    } else if (name == "rd.gz" && size >= 10) {
        put(0, {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03});   // deflate, no flags, Unix
    }
    return content;
}

std::string SampleProgram(size_t size, unsigned seed) {
    // One loaded segment holding the file; the code at 120: exit(0).
    constexpr uint64_t kBase = 0x400000, kCode = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
    const unsigned char code[] = {0xB8, 0x3C, 0, 0, 0, 0x31, 0xFF, 0x0F, 0x05};   // mov eax,60; xor edi,edi; syscall
    // Room for both headers and the code is the minimum: 64 + 56 + 9 = 129 bytes, so a smaller
    // request gives a larger file.
    size = std::max<size_t>(size, kCode + sizeof code);
    Elf64_Ehdr e{};
    memcpy(e.e_ident, ELFMAG, SELFMAG);
    e.e_ident[EI_CLASS] = ELFCLASS64;
    e.e_ident[EI_DATA] = ELFDATA2LSB;
    e.e_ident[EI_VERSION] = EV_CURRENT;
    e.e_type = ET_EXEC;
    e.e_machine = EM_X86_64;
    e.e_version = EV_CURRENT;
    e.e_entry = kBase + kCode;
    e.e_phoff = sizeof e;
    e.e_ehsize = sizeof e;
    e.e_phentsize = sizeof(Elf64_Phdr);
    e.e_phnum = 1;
    Elf64_Phdr p{};
    p.p_type = PT_LOAD;
    p.p_flags = PF_R | PF_X;
    p.p_vaddr = p.p_paddr = kBase;
    p.p_filesz = p.p_memsz = size;
    p.p_align = 0x1000;
    // The filler covers the whole file first and the headers and code are laid over it; the other
    // order would destroy them.
    std::string program = SampleContent("program", size, seed);
    memcpy(program.data(), &e, sizeof e);
    memcpy(program.data() + sizeof e, &p, sizeof p);
    memcpy(program.data() + kCode, code, sizeof code);
    return program;
}

// Extends the line of ARDOCksumOutput by the sample's position and value. The position is size +
// offset, so size 1000 with offset -24 gives 976. An empty result means failure.
std::string SampleChecksumLine(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    char szLine[512];
    if (ARDOCksumOutput(path.c_str(), name.c_str(), szLine, sizeof szLine) != 0) return {};
    long offset = -1, sample = 0, size = 0;
    if (ARDOCksumSample(path.c_str(), &offset, &sample, &size) != 0) return {};
    // Holds the longest szLine (511 characters) plus two numbers of up to 20 characters, so
    // nothing is cut off.
    char szOut[640];
    snprintf(szOut, sizeof szOut, "%s %ld %ld\n", szLine, size + offset, sample);
    return szOut;
}

namespace {
bool Write(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Pushes the buffered bytes out before the state is tested; otherwise a full disk would show
    // only in the destructor, where nobody sees it.
    out.flush();
    if (!out) {
        fprintf(stderr, "sample patch: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}
}  // namespace

int WriteSamplePatch(const std::string& dir, const SamplePatch& patch) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        fprintf(stderr, "sample patch: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return -1;
    }
    std::vector<std::string> listed;
    for (const SampleFile& f : patch.files) {
        // The error code is not looked at here, because the Write that follows fails and reports
        // if the directory is missing.
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + f.name).parent_path(), ec);
        if (!Write(dir + "/" + f.name, SampleContent(f.name, f.size, patch.seed))) return -1;
        if (f.listed) listed.push_back(f.name);
    }
    listed.insert(listed.end(), patch.present.begin(), patch.present.end());
    if (!Write(dir + "/VERSION", patch.version.empty() ? SamplePatchVersion() : patch.version)) return -1;
    listed.push_back("VERSION");

    std::string text;
    long sumSize = 0, sumPosition = 0, sumSample = 0;
    for (const std::string& name : listed) {
        std::string line = SampleChecksumLine(dir, name);
        long crc, size, position, sample;
        char szName[256];
        // The name must come back as one word: a name such as "a b" stops the scan at "b" with
        // three fields, and the patch is refused.
        if (line.empty() || sscanf(line.c_str(), "%ld %ld %255s %ld %ld", &crc, &size, szName, &position, &sample) != 5) {
            fprintf(stderr, "sample patch: no checksum line for %s\n", name.c_str());
            return -1;
        }
        sumSize += size;
        sumPosition += position;
        sumSample += sample;
        text += line;
    }
    // The trailer carries the column sums, without the checksums themselves. Two lines with sizes
    // 100 and 50, positions 80 and 40 and samples 7 and 9 end it with " 150 120 16".
    if (patch.trailer) {
        // Appended piece by piece: GCC 12 at -O2 and above warns falsely
        // (-Wrestrict) about a chain of string concatenations here.
        text += '#';
        text += kArdoCksumTrailerWord;
        for (long v : {sumSize, sumPosition, sumSample}) text += ' ' + std::to_string(v);
        text += '\n';
    }
    return Write(dir + "/" + kArdoCksumFileName, text) ? 0 : -1;
}

}  // namespace testsupport
