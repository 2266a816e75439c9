// The patch's file list and the checksum lines: the listing keeps exactly
// the system files (whatever their names) and refuses a table too small for
// them; the lines picked for a table key are those a plain case-blind
// search finds, and those picked for a file of the recovery copy are the
// ones whose name field is that file or a path under it.
#include <fuzzer/FuzzedDataProvider.h>

#include <dirent.h>

#include <algorithm>
#include <set>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "updater/boot_media/checksum_grep.h"
#include "updater/full_update/patch_files.h"

namespace {

const char* const kExcluded[] = {
    "hda1.tgz",        "indexdb.txz",  "ardohdpack_img.txz",    "checksum.ardo", "Ardentis.sig",
    "updater_manutil", "createvolume", "SkipCheckPackingMatch", "RedBoot.msys",  "configupdate",
    "patch.manifest",  "patch.sig",    "hda1.delta",
};
// The keys of the boot patch table, as the install searches for them.
const char* const kKeys[] = {"zImage", "rd.gz", "vendor", "grub_cksum.ardo", "hda1.tgz", "updater", "VERSION"};

void EmptyDir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fuzz::Die("mkdir");
    DIR* d = opendir(dir.c_str());
    if (!d) fuzz::Die("opendir");
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (unlinkat(dirfd(d), e->d_name, 0) != 0) unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
    }
    closedir(d);
}

// A literal key of the table matched the way the grep does: '.' stands for
// any byte, letters match in either case.
bool KeyMatches(std::string_view line, std::string_view key) {
    for (size_t at = 0; at + key.size() <= line.size(); ++at) {
        size_t i = 0;
        while (i < key.size() && (key[i] == '.' || tolower(static_cast<unsigned char>(key[i])) ==
                                                       tolower(static_cast<unsigned char>(line[at + i]))))
            ++i;
        if (i == key.size()) return true;
    }
    return false;
}

void ListOnce(FuzzedDataProvider& in) {
    const std::string dir = fuzz::ScratchDir() + "/patch";
    EmptyDir(dir);
    std::set<std::string> want;
    const int n = in.ConsumeIntegralInRange(0, 40);
    for (int i = 0; i < n; ++i) {
        std::string name;
        if (in.ConsumeBool()) {
            const int pick = in.ConsumeIntegralInRange(0, 12);
            name = pick < 10 ? kExcluded[pick] : pick == 10 ? UPDT_SAS_TOOL_DIR : std::string(300, 'n');
            name = name.substr(0, 255);
        } else {
            name = in.ConsumeRandomLengthString(255);
        }
        name.erase(std::remove(name.begin(), name.end(), '/'), name.end());
        name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
        if (name.empty() || name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        if (access(path.c_str(), F_OK) == 0) continue;
        bool listed = false;
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            fuzz::WriteFile(path, "x");
            listed = std::none_of(std::begin(kExcluded), std::end(kExcluded), [&](const char* e) { return name == e; });
            break;
        case 1:
            if (mkdir(path.c_str(), 0755) != 0) fuzz::Die("mkdir");
            listed = name == UPDT_SAS_TOOL_DIR;
            break;
        case 2:
            if (symlink("/etc/passwd", path.c_str()) != 0) fuzz::Die("symlink");
            break;
        default:
            if (mkfifo(path.c_str(), 0600) != 0) fuzz::Die("mkfifo");
            break;
        }
        if (listed) want.insert(name);
    }
    // A table of any size, also one that is not a multiple of an entry.
    const size_t cb = in.ConsumeIntegralInRange<size_t>(1, UPDT_PATCH_FILE_NAME_SIZE * 48);
    std::vector<char> table(cb, '\x7f');
    int count = -1;
    int ret = UPDTListPatchFiles(dir.c_str(), reinterpret_cast<char(*)[UPDT_PATCH_FILE_NAME_SIZE]>(table.data()), cb,
                                 &count);
    const size_t room = cb / UPDT_PATCH_FILE_NAME_SIZE;
    if (want.size() > room) {
        FUZZ_CHECK(ret == UPDT_LIST_NO_SPACE && count == static_cast<int>(room));
    } else {
        FUZZ_CHECK(ret == 0 && count == static_cast<int>(want.size()));
    }
    std::set<std::string> got;
    for (int i = 0; i < count; ++i) {
        const char* entry = table.data() + static_cast<size_t>(i) * UPDT_PATCH_FILE_NAME_SIZE;
        FUZZ_CHECK(memchr(entry, '\0', UPDT_PATCH_FILE_NAME_SIZE) != nullptr);
        FUZZ_CHECK(want.count(entry) == 1);
        got.insert(entry);
    }
    FUZZ_CHECK(static_cast<int>(got.size()) == count);
}

void GrepOnce(FuzzedDataProvider& in) {
    const char* key = kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)];
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string sums = fuzz::ScratchDir() + "/checksum.ardo";
    const std::string out = fuzz::ScratchDir() + "/checksum.ardo.tmp";
    fuzz::WriteFile(sums, text);
    int fd = UPDTCreateWorkFile(out.c_str());
    FUZZ_CHECK(fd >= 0);
    int ret = UPDTGrepLines(key, sums.c_str(), fd);
    close(fd);
    if (text.find('\0') != std::string::npos) return;   // a NUL makes a line binary; only no crash matters
    std::string want;
    fuzz::ForEachLine(text, [&](std::string_view line) {
        if (KeyMatches(line, key)) want.append(line).append("\n");
    });
    FUZZ_CHECK(ret == (want.empty() ? UPDT_GREP_NO_MATCH : UPDT_GREP_MATCHED));
    FUZZ_CHECK(fuzz::ReadFile(out) == want);

    fd = UPDTCreateWorkFile(out.c_str());
    FUZZ_CHECK(fd >= 0);
    ret = UPDTPickFileLines(key, sums.c_str(), fd);
    close(fd);
    const std::string name = key, under = name + "/";
    want.clear();
    fuzz::ForEachLine(text, [&](std::string_view line) {
        std::vector<std::string_view> fields;
        for (size_t at = 0; at < line.size();) {
            size_t end = line.find_first_of(" \t", at);
            if (end == std::string_view::npos) end = line.size();
            if (end > at) fields.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        if (line.empty() || line[0] == '#' || fields.size() < 3) return;
        if (fields[2] == name || fields[2].substr(0, under.size()) == under) want.append(line).append("\n");
    });
    FUZZ_CHECK(ret == (want.empty() ? UPDT_GREP_NO_MATCH : UPDT_GREP_MATCHED));
    FUZZ_CHECK(fuzz::ReadFile(out) == want);
}

}  // namespace

FUZZ_INITIALIZE_WITH_PRIVATE_PATHS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        ListOnce(in);
    else
        GrepOnce(in);
    return 0;
}
