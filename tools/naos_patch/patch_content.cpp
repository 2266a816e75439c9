#include "tools/naos_patch/patch_content.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/file_hash.h"
#include "corelib/unique_fd.h"
#include "lib/cksum/cksum_check_dir.h"
#include "lib/cksum/cksum_sample.h"
#include "tools/naos_patch/cli.h"

namespace naospatch {
namespace {

// Bytes the appliance's key-value reader takes inside a quoted value.
bool PlainValue(const std::string& text, size_t maxBytes) {
    if (text.empty() || text.size() > maxBytes) return false;
    for (char c : text)
        if (c < 0x21 || c > 0x7E || c == '"' || c == '\\' || c == '#' || c == '=') return false;
    return true;
}

// The sample offset of a file of size bytes (> 0), from its content: the
// first 8 bytes of its BLAKE2b-256 hash, little-endian, modulo the size.
// Random offsets would make every patch of the same inputs differ; the
// checker only needs an offset below the size.
long ContentOffset(const std::string& path, long size) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    AuthDigest digest{};
    uint64_t bytes = 0;
    if (!fd || AuthHashFd(fd.Get(), &digest, &bytes) != 0)
        throw ToolError(kExitFailed, "cannot read " + path + ": " + std::strerror(errno));
    uint64_t v = 0;
    for (size_t i = 8; i-- > 0;) v = (v << 8) | digest[i];
    return static_cast<long>(v % static_cast<uint64_t>(size));
}

}  // namespace

void CheckPatchVersion(const PatchVersion& v) {
    if (!PlainValue(v.model, 128))
        throw ToolError(kExitUsage, "--model: 1 to 128 characters from ! to ~ other than \", \\, # and =");
    // The appliance refuses a major version of 1 or less and a version
    // number below 100, and a build number of 0.
    if (v.major < 2 || v.major > 9999 || v.minor > 9999)
        throw ToolError(kExitUsage, "--version: MAJOR.MINOR with MAJOR from 2 to 9999 and MINOR from 0 to 9999");
    if (v.build == 0 || v.build > 99999999) throw ToolError(kExitUsage, "--build: a number from 1 to 99999999");
    if (v.buildPhase > 99999999) throw ToolError(kExitUsage, "--build-phase: a number from 0 to 99999999");
    if (!v.productVersion.empty() && !PlainValue(v.productVersion, 32))
        throw ToolError(kExitUsage, "--product-version: 1 to 32 characters from ! to ~ other than \", \\, # and =");
}

std::string VersionText(const PatchVersion& v) {
    std::string product = v.productVersion.empty() ? std::to_string(v.major) + "." + std::to_string(v.minor) : v.productVersion;
    auto line = [](const char* key, const std::string& value) { return std::string(key) + "=\"" + value + "\"\n"; };
    return line("unique", v.model) + line("majorversion", std::to_string(v.major)) +
           line("minorversion", std::to_string(v.minor)) + line("buildphase", std::to_string(v.buildPhase)) +
           line("productversion", product) + line("buildnumber", std::to_string(v.build)) +
           line("extractsize", std::to_string(v.extractKB)) + line("packageextractsize", std::to_string(v.packageKB)) +
           line("indexdbextractsize", std::to_string(v.indexdbKB)) +
           line("ardohdpackimgextractsize", std::to_string(v.hdpackKB));
}

std::string ChecksumText(const std::string& dir, const std::vector<std::string>& names, bool trailer) {
    std::string text;
    long long sumSize = 0, sumPosition = 0, sumSample = 0;
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        char szLine[512];
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw ToolError(kExitFailed, "cannot compute the checksum line of " + name + ": not a regular file");
        // Given as a checker's field 4 (size + offset), the offset is taken
        // as it is, moved only as the checker moves it.
        long size = static_cast<long>(st.st_size);
        long offset = size > 0 ? size + ContentOffset(path, size) : 0, sample = 0;
        if (ARDOCksumOutput(path.c_str(), name.c_str(), szLine, sizeof szLine) != 0 ||
            ARDOCksumSample(path.c_str(), &offset, &sample, &size) != 0)
            throw ToolError(kExitFailed, "cannot compute the checksum line of " + name);
        char szOut[640];
        snprintf(szOut, sizeof szOut, "%s %ld %ld\n", szLine, size + offset, sample);
        text += szOut;
        sumSize += size;
        sumPosition += size + offset;
        sumSample += sample;
    }
    if (trailer) {
        text += '#';
        text += kArdoCksumTrailerWord;
        for (long long v : {sumSize, sumPosition, sumSample}) text += ' ' + std::to_string(v);
        text += '\n';
    }
    return text;
}

}  // namespace naospatch
