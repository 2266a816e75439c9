// The root tar reader of naos-patch and the rules of a root archive over
// hostile bytes, read as a file (data skipped by offset) and as a pipe
// (data read and dropped): both give the same verdict and the same reason,
// every refusal is a ToolError naming the input, and every member let
// through has a relative name without "..", "." or empty components.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corelib/fd_io.h"
#include "corelib/unique_fd.h"
#include "fuzz/fuzz_support.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/root_tar.h"

namespace {

using naospatch::RootTarCheck;
using naospatch::RootTarRules;
using naospatch::TarMemberHeader;
using naospatch::TarReader;
using naospatch::ToolError;

bool PlainName(const std::string& name) {
    if (name.empty()) return true;   // the top
    if (name.front() == '/' || name.back() == '/') return false;
    size_t begin = 0;
    for (;;) {
        size_t end = name.find('/', begin);
        std::string part = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        begin = end + 1;
    }
}

// "ok" or the reason of the refusal.
std::string Verdict(int fd, const RootTarRules& rules) {
    try {
        TarReader reader(fd, "input");
        RootTarCheck check(rules);
        TarMemberHeader m;
        while (reader.Next(&m)) {
            FUZZ_CHECK(PlainName(m.name) && (!m.name.empty() || m.type == '5'));
            if (m.type == '1') FUZZ_CHECK(PlainName(m.linkName) && !m.linkName.empty());
            check.Add(m, "input");
            // A small member's data is read instead of skipped, as sign
            // reads the trust store.
            if (m.size <= 64) FUZZ_CHECK(reader.Data(64).size() == m.size);
        }
        return "ok";
    } catch (const ToolError& e) {
        const std::string why = e.what();
        FUZZ_CHECK(e.Status() == naospatch::kExitInput && why.rfind("input: ", 0) == 0);
        return why;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte picks the rules; the rest is the archive. A pipe holds
    // it whole (at most its capacity), so no writer has to run beside.
    if (size == 0 || size > 60000) return 0;
    RootTarRules rules;
    rules.allowSpecial = data[size - 1] & 1;
    rules.keepOwners = data[size - 1] & 2;
    const size_t archive = size - 1;

    UniqueFd file(memfd_create("tar", MFD_CLOEXEC));
    if (!file || WriteAll(file.Get(), data, archive) != 0) fuzz::Die("memfd");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fuzz::Die("pipe");
    UniqueFd readEnd(fds[0]);
    {
        UniqueFd writeEnd(fds[1]);
        if (fcntl(writeEnd.Get(), F_SETPIPE_SZ, 65536) < 0 || WriteAll(writeEnd.Get(), data, archive) != 0) fuzz::Die("pipe write");
    }
    FUZZ_CHECK(Verdict(file.Get(), rules) == Verdict(readEnd.Get(), rules));
    return 0;
}
