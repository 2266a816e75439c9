/*
 * Builds an installed appliance and, unless writePatch is false, a complete update patch on its
 * volume. PrepareFullUpdate sets up the system files first, then fills the two partitions from
 * trees made under kSeedDir, then puts the updater and the root archive into kPatchDir and leaves
 * the remaining files and the checksum file to WriteSamplePatch. Work passed to RunFn runs in a
 * child, so it reports through its exit status or through a file. SegmentData is the size rule
 * that the archive writer and RootTarBytes share, which keeps the announced tar size equal to the
 * packed one.
 */
#include "support/full_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "auth/rollback_floor.h"
#include "support/sample_patch.h"
#include "support/tar_writer.h"

extern char** environ;

namespace testsupport {
namespace {

constexpr size_t kTarBlock = 512;
constexpr char kSeedDir[] = "/tmp/.seed";

// Rounds down to whole tar blocks, so the member needs no padding and header plus data is a plain
// sum. The default 196608 bytes leave 196096 for data, which is 383 blocks; with the header that
// is 196608 again.
size_t SegmentData(const RootArchive& root) {
    size_t data = root.segmentBytes > kTarBlock ? root.segmentBytes - kTarBlock : kTarBlock;
    return data / kTarBlock * kTarBlock;
}

// Half random bytes, half words of a small vocabulary: about what a root
// file system looks like to a compressor.
std::string SegmentContent(size_t size, unsigned seed) {
    std::string random = SampleContent("root-segment", size / 2 + 1, seed);
    std::vector<std::string> words;
    std::string vocab = SampleContent("root-vocabulary", 4096, seed);
    // The 4096 bytes give 341 words, one per 12 bytes: the first byte sets the length (3 to 10),
    // the following ones the letters. The step of 12 keeps the longest word inside its own group.
    for (size_t i = 0; i + 12 < vocab.size(); i += 12) {
        std::string w;
        size_t len = 3 + static_cast<unsigned char>(vocab[i]) % 8;
        for (size_t k = 1; k <= len; k++) w += static_cast<char>('a' + static_cast<unsigned char>(vocab[i + k]) % 26);
        words.push_back(w);
    }
    std::string out;
    out.reserve(size);
    size_t r = 0, pick = 0;
    while (out.size() < size) {
        size_t chunk = std::min<size_t>(2048, size - out.size());
        // The append stops at the end of random, so the last chunk may be shorter than asked and
        // the text below makes up the difference. For 196096 bytes the last round finds 1793
        // random bytes instead of 2048, and 1791 bytes of text complete the size.
        out.append(random, r, chunk);
        r += chunk;
        std::string text;
        while (text.size() < 2048) {
            // The factor 7 shares no divisor with the 341 words, so the 256 byte values reach 256
            // different words instead of crowding at the start of the table.
            text += words[static_cast<unsigned char>(random[pick++ % random.size()]) * 7 % words.size()];
            text += ' ';
        }
        out.append(text, 0, std::min<size_t>(2048, size - out.size()));
    }
    return out;
}

bool WriteAll(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    return static_cast<bool>(out);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compresses input into one xz stream with "/usr/bin/xz -0".
bool Xz(const std::string& input, std::string* pOutput) {
    // Files rather than pipes carry input and output, so this process can simply wait for xz
    // without draining a pipe. kSeedDir must exist by now; WriteRootArchive creates it.
    std::string in = std::string(kSeedDir) + "/xz.in", out = std::string(kSeedDir) + "/xz.out";
    if (!WriteAll(in, input)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {"/usr/bin/xz", "-0", "-T1", "-c", nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = -1;
    // A failed spawn, a death by signal and a nonzero exit all count as failure, and so does empty
    // output below.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    *pOutput = ReadAll(out);
    unlink(in.c_str());
    unlink(out.c_str());
    return !pOutput->empty();
}

void Check(int ret, const char* what) {
    if (ret != 0) throw std::runtime_error(std::string("full patch: ") + what);
}

}  // namespace

uint64_t RootTarBytes(const RootArchive& root) {
    return static_cast<uint64_t>(root.segments) * (kTarBlock + SegmentData(root)) + 2 * kTarBlock;
}

// Compresses the member and the end-of-archive blocks separately, then writes the member's stream
// once per segment. Decompressing the concatenated streams yields one tar with a single end. The
// caller's root is changed when minArchiveBytes asks for more segments, so RootTarBytes is right
// only after this call.
int WriteRootArchive(const std::string& path, RootArchive& root, unsigned seed) {
    mkdir(kSeedDir, 0700);
    size_t data = SegmentData(root);
    std::string segment, end;
    TarEntry member;
    member.name = "usr/lib/naos/root.img";
    member.data = SegmentContent(data, seed);
    if (!Xz(TarMemberBytes(member), &segment) || !Xz(TarEnd(), &end)) {
        fprintf(stderr, "full patch: xz failed\n");
        return -1;
    }
    if (root.minArchiveBytes > end.size()) {
        // Rounds up after setting aside the end stream. With a minimum of 1000000, an end of 100
        // and a segment of 140000 bytes this gives 8, since 7 segments would reach only 980100.
        // The max below never lowers a count the caller chose.
        uint64_t need = (root.minArchiveBytes - end.size() + segment.size() - 1) / segment.size();
        root.segments = std::max<int>(root.segments, static_cast<int>(need));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < root.segments; i++) out.write(segment.data(), static_cast<std::streamsize>(segment.size()));
    out << end;
    out.flush();
    return out ? 0 : -1;
}

void LeaveRoomOnVolume(appliance::Appliance& app, const std::string& mountPoint, uint64_t roomBytes) {
    Check(app.RunFn([&] {
        struct statvfs fs {};
        if (statvfs(mountPoint.c_str(), &fs) != 0) return 1;
        // f_bavail leaves out the blocks reserved for root, so this is the room an ordinary user
        // sees.
        uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize;
        if (free <= roomBytes) return 0;
        // O_EXCL makes a second call on the same volume fail if there is still something to fill,
        // as the first filler stays in place.
        int fd = open((mountPoint + "/.filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // posix_fallocate really reserves the blocks, where a sparse file of the same length would
        // leave the free space as it was. It returns the error number itself, hence the comparison
        // with 0.
        bool ok = fd >= 0 && posix_fallocate(fd, 0, static_cast<off_t>(free - roomBytes)) == 0;
        if (fd >= 0) close(fd);
        return ok ? 0 : 1;
    }).status, "filler on the volume");
}

// Seed 2 here must stay the one PrepareFullUpdate gives the previous images, or comparisons with
// the old boot partition fail. An unknown name gives an empty string.
std::string PreviousBootFile(const std::string& name) {
    for (const SampleFile& f : DefaultBootPatch(2).files)
        if (f.name == name) return SampleContent(f.name, f.size, 2);
    return {};
}

uint64_t PrepareFullUpdate(appliance::Appliance& app, const FullPatch& patchIn, uint64_t volumeBytes,
                           uint64_t systemBytes) {
    FullPatch patch = patchIn;
    // The installed system: a RAID model, so that "/dev/md0" is both the
    // system partition whose size is checked and the root mounted at
    // "/tmpRoot".
    app.WriteFile("/initrd", "");
    app.WriteFile("/etc.defaults/VERSION", SampleSystemVersion());
    app.WriteFile("/etc.defaults/ardoinfo.conf", SampleSystemInfo() + "supportraid=\"yes\"\n");
    app.WriteFile(AUTH_FLOOR_MINIMUM_FILE, kShippedMinimum);
    app.SetKernelFile("ardo_install_flag", "0\n");
    app.SetKernelFile("ardo_hw_version", "NAOS-X86\n");
    app.InstallScript("/usr/ardo/sbin/ardo_system_dump", "exit 0\n");
    app.AddBlockDevice("/dev/md0", systemBytes, "ext4");
    app.AddVolume("/volume1", volumeBytes);

    // The previous boot images, and the factory partition with GRUB 3.
    std::string boot = std::string(kSeedDir) + "/boot", factory = std::string(kSeedDir) + "/factory";
    // Both trees have to be complete before the AddBlockDevice calls below, which take them as the
    // contents of the partitions.
    Check(app.RunFn([&] {
        SamplePatch previous;
        previous.seed = 2;
        for (const SampleFile& f : DefaultBootPatch(2).files)
            if (f.name == "zImage" || f.name == "rd.gz" || f.name == "grub_cksum.ardo") previous.files.push_back(f);
        if (WriteSamplePatch(boot, previous) != 0) return 1;
        std::string grub = factory + "/boot/grub";
        SamplePatch stage;
        stage.seed = 2;
        // The size differs from the patch's stage2 (98307 against 98315 bytes), so the old and the
        // new GRUB can be told apart even when the patch also uses seed 2.
        stage.files = {{"stage2", 96 * 1024 + 3}};
        stage.trailer = false;
        if (WriteSamplePatch(grub, stage) != 0) return 1;
        // WriteSamplePatch adds a VERSION and a checksum file covering it; the factory's GRUB
        // directory keeps neither, and its checksum.ardo gets the stage2 line alone.
        unlink((grub + "/VERSION").c_str());
        std::string line = SampleChecksumLine(grub, "stage2");
        if (line.empty() || !WriteAll(grub + "/checksum.ardo", line)) return 1;
        if (!WriteAll(grub + "/grub.conf", "timeout 3\nserial --unit=1 --speed=115200\n")) return 1;
        return WriteAll(factory + "/GRUB_VER", "GRUB_VERSION=3\n") ? 0 : 1;
    }).status, "previous boot media");
    app.AddBlockDevice("/dev/ardoboot2", 32ull << 20, "ext2", boot);
    app.AddBlockDevice("/dev/ardoboot1", 16ull << 20, "ext2", factory);
    // No archive is made on this path, so minArchiveBytes has no effect on the size returned.
    if (!patch.writePatch) return RootTarBytes(patch.root);

    // The patch: the updater under test first, so that its checksum line
    // is the one of the real binary.
    app.InstallUpdater(std::string(kPatchDir) + "/updater");
    // Stripping changes the binary's bytes, so it must come before the checksum lines are
    // computed.
    if (patch.stripUpdater)
        Check(app.Run({"/usr/bin/strip", "--strip-debug", std::string(kPatchDir) + "/updater"}).status, "strip");
    // The patch's firmware tool leaves its mark on the root partition.
    app.InstallScript(std::string(kPatchDir) + "/ardofwupgrade",
                      "[ \"$1\" = --download-fw-with-timeout ] && echo \"$2\" > \"$3/" + std::string(kFirmwareMark) + "\"\n");
    Check(app.RunFn([&] {
        std::string dir = kPatchDir;
        if (WriteRootArchive(dir + "/hda1.tgz", patch.root, patch.seed) != 0) return 1;
        // The segment count is decided in this child; the parent needs it.
        if (!WriteAll(std::string(kSeedDir) + "/segments", std::to_string(patch.root.segments))) return 1;
        SamplePatch p = DefaultBootPatch(patch.seed);
        // WriteSamplePatch writes every entry of files, so a sample hda1.tgz or updater left in
        // the list would overwrite the real one already in the directory.
        std::erase_if(p.files, [](const SampleFile& f) { return f.name == "hda1.tgz" || f.name == "updater" || f.name == "vender";
        });
        p.files.push_back({"stage2", 96 * 1024 + 11});
        for (const auto& [name, content] : patch.extra)
            if (!WriteAll(dir + "/" + name, content)) return 1;
        // Whatever the test put into the patch before (the updater, stand-in
        // tools) gets its checksum line too.
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.is_regular_file()) p.present.push_back(e.path().filename());
        // These two are written only after the directory was listed, so they are named by hand.
        // They must exist before WriteSamplePatch runs, because it reads each present file for its
        // checksum line.
        p.present.insert(p.present.end(), {"GRUB_VER", "grub.conf"});
        // Rounded up to whole KB: the default archive of 197632 bytes gives exactly 193, one byte
        // more would give 194.
        unsigned long long tarKB = (RootTarBytes(patch.root) + 1023) / 1024;
        std::string version = SamplePatchVersion();
        // The leading newline ties the match to the start of a line, as other keys also end in
        // "extractsize". The +1 steps over that newline, and the text from eol on keeps its own.
        size_t at = version.find("\nextractsize=") + 1;
        size_t eol = version.find('\n', at);
        p.version = version.substr(0, at) + "extractsize=\"" + std::to_string(tarKB) + "\"" + version.substr(eol);
        if (!WriteAll(dir + "/GRUB_VER", "GRUB_VERSION=" + std::to_string(patch.grubVersion) + "\n")) return 1;
        if (!WriteAll(dir + "/grub.conf", "timeout 3\nserial --unit=1 --speed=115200\n")) return 1;
        return WriteSamplePatch(dir, p) == 0 ? 0 : 1;
    }).status, "patch");
    patch.root.segments = std::stoi(app.ReadFile(std::string(kSeedDir) + "/segments"));
    return RootTarBytes(patch.root);
}

}  // namespace testsupport
