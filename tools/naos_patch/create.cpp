/*
 * Builds a complete patch directory from the maker's files. CreateVerb first parses and
 * range-checks the options, then opens and checks the boot files and the root input, and only then
 * sets up a PatchTempDir and fills it. The order of filling matters because later files describe
 * earlier ones: VERSION holds sizes measured while copying, the checksum file covers what lies at
 * the top by then, and the manifest follows both. The helpers report failure by throwing ToolError
 * with the exit status, and CommitAs runs after the last file is written.
 */
#include "tools/naos_patch/create.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "auth/manifest.h"
#include "corelib/fd_io.h"
#include "corelib/unique_fd.h"
#include "lib/cksum/cksum_check_dir.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/files.h"
#include "tools/naos_patch/input_formats.h"
#include "tools/naos_patch/manifest_build.h"
#include "tools/naos_patch/patch_content.h"
#include "tools/naos_patch/root_archive.h"

namespace naospatch {

const char kCreateHelp[] =
    "usage: naos-patch create OUTDIR --model UNIQUE --version MAJOR.MINOR --build N --counter N\n"
    "         --kernel FILE --ramdisk FILE --updater FILE (--root-tree DIR | --root-tar FILE)\n"
    "         [--keep-owners] [--allow-special] [--build-phase N] [--product-version TEXT]\n"
    "         [--stage2 FILE] [--grub-oldmodel FILE] [--grub-conf FILE] [--grub-version N]\n"
    "         [--packages DIR] [--indexdb FILE] [--hdpack-img FILE] [--sas-tool DIR]\n"
    "         [--file NAME=FILE]... [--xz-preset 0-9] [--block-size BYTES] [--threads N] [--no-progress]\n"
    "Makes the patch directory OUTDIR (which must not exist): zImage, rd.gz, the\n"
    "program updater, hda1.tgz (the root file system, xz in blocks on all cores),\n"
    "the GRUB files with grub_cksum.ardo and GRUB_VER, the companions, VERSION with\n"
    "the extract sizes, checksum.ardo and patch.manifest. The inputs are checked\n"
    "first: the kernel a bzImage, the ramdisk gzip, xz or cpio, updater an x86-64\n"
    "ELF program, the root without devices or FIFOs (--allow-special) and, for a\n"
    "tar, owned by root (--keep-owners; a tree is recorded as root's unless it is\n"
    "given). The same inputs and SOURCE_DATE_EPOCH (the latest time in the root\n"
    "archive of a tree; 0 when unset) give the same bytes. Nothing is left behind\n"
    "when it fails.\n";

namespace {

namespace fs = std::filesystem;

std::string Why(int err) { return std::strerror(err); }

// An input file of the maker's, open (a link to one is followed: these
// are the maker's own inputs). Checked and copied through the same
// descriptor.
struct InputFile {
    std::string path;
    UniqueFd fd;
};

InputFile OpenInput(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check below then
    // turns the FIFO away.
    InputFile in{path, UniqueFd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))};
    struct stat st {};
    if (!in.fd) throw ToolError(kExitInput, "cannot open " + path + ": " + Why(errno));
    // The test looks at the open descriptor and not at the path, so the file found regular is the
    // very one that is read later.
    if (fstat(in.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) throw ToolError(kExitInput, path + " is not a regular file");
    return in;
}

// Copies an open input to a new file target with mode (whatever the
// umask), synced. Returns its size.
uint64_t CopyInput(const InputFile& in, const std::string& target, mode_t mode) {
    // O_EXCL makes an existing target an error, so two inputs can never end up in the same patch
    // file unnoticed.
    UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) throw ToolError(kExitFailed, "cannot create " + target + ": " + Why(errno));
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
        // Checked before each block of at most 1 MiB, so a signal ends even the copy of a very
        // large file soon, by an exception.
        CheckInterrupted();
        // pread takes its own offset, so it does not matter where the format checks left the
        // descriptor's position. The running total serves as that offset and as the result.
        ssize_t n = pread(in.fd.Get(), buf.data(), buf.size(), static_cast<off_t>(total));
        // The next round begins with CheckInterrupted, which throws if the signal was one of those
        // that CatchInterrupts handles.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ToolError(kExitInput, "cannot read " + in.path + ": " + Why(errno));
        if (n == 0) break;
        if (WriteAll(out.Get(), buf.data(), static_cast<size_t>(n)) != 0)
            throw ToolError(kExitFailed, "cannot write " + target + ": " + Why(errno));
        total += static_cast<uint64_t>(n);
    }
    // The mode given to open is cut by the umask: 0755 under umask 077 would come out as 0700.
    // fchmod sets the exact bits, which the manifest relies on.
    if (fchmod(out.Get(), mode) != 0 || fsync(out.Get()) != 0)
        throw ToolError(kExitFailed, "cannot write " + target + ": " + Why(errno));
    return total;
}

// Opens the source only now, so a missing optional input is noticed at its copy, unlike the boot
// files, which CreateVerb opens beforehand.
uint64_t CopyFile(const std::string& source, const std::string& target, mode_t mode) {
    return CopyInput(OpenInput(source), target, mode);
}

// SOURCE_DATE_EPOCH: the latest time the root archive of a tree records
// (0 when it is not set), so that a rebuild gives the same bytes.
uint64_t SourceDateEpoch() {
    const char* value = getenv("SOURCE_DATE_EPOCH");
    if (!value) return 0;
    try {
        // Within what a tar header's 11 octal digits hold.
        return ParseNumber(value, 077777777777ull, "SOURCE_DATE_EPOCH");
    } catch (const ToolError& e) {
        // Whatever status ParseNumber chose, a bad value is reported as a usage error, with the
        // unit added to its message.
        throw ToolError(kExitUsage, std::string(e.what()) + " (seconds since 1970-01-01 UTC)");
    }
}

// Any execute bit gives 0755 and none gives 0644, so 0700 becomes 0755 and 0640 becomes 0644. A
// failing stat also gives 0644; the copy that follows opens the same path and reports the error.
mode_t ModeLike(const std::string& source) {
    struct stat st {};
    return stat(source.c_str(), &st) == 0 && (st.st_mode & 0111) ? 0755 : 0644;
}

// The name of a path component the manifest accepts.
bool PlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Only printable ASCII without the space and the slash passes. Bytes of 0x80 and above fail
    // whether char is signed (negative, below 0x21) or unsigned (above 0x7E).
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x21 && c <= 0x7E && c != '/'; });
}

// Copies a directory tree of regular files and directories. Returns the
// bytes of its files; the relative paths of the files go to pFiles.
uint64_t CopyTree(const std::string& source, const std::string& target, const std::string& rel,
                  std::vector<std::string>* pFiles) {
    struct stat st {};
    // stat follows a link here, so the directory named on the command line may itself be a link,
    // while links inside the tree are refused below.
    if (stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw ToolError(kExitInput, source + " is not a directory");
    // The mode is listed in the manifest: the same whatever the umask.
    if (mkdir(target.c_str(), 0755) != 0 || chmod(target.c_str(), 0755) != 0)
        throw ToolError(kExitFailed, "cannot create " + target + ": " + Why(errno));
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(source, ec)) names.push_back(e.path().filename().string());
    if (ec) throw ToolError(kExitInput, "cannot list " + source + ": " + ec.message());
    // A directory lists its entries in no fixed order. Sorting makes the copy order, and with it
    // the order of pFiles, the same on every run.
    std::sort(names.begin(), names.end());
    uint64_t total = 0;
    for (const auto& name : names) {
        std::string from = source + "/" + name, to = target + "/" + name, relName = rel + "/" + name;
        if (!PlainName(name)) throw ToolError(kExitInput, from + ": a patch file name holds only the characters ! to ~");
        struct stat est {};
        // lstat does not follow links, so a symbolic link falls into the last branch and ends the
        // verb instead of being copied as what it points to.
        if (lstat(from.c_str(), &est) != 0) throw ToolError(kExitInput, "cannot read " + from + ": " + Why(errno));
        if (S_ISDIR(est.st_mode)) {
            // The recursion appends its files to the same pFiles, with relName as their prefix: a
            // file x in bin below a rel of "packages" is recorded as "packages/bin/x".
            total += CopyTree(from, to, relName, pFiles);
        } else if (S_ISREG(est.st_mode)) {
            // Modes are reduced to two values, so differences such as 0664 against 0644 in the
            // maker's tree do not reach the patch.
            total += CopyFile(from, to, (est.st_mode & 0111) ? 0755 : 0644);
            pFiles->push_back(relName);
        } else {
            throw ToolError(kExitInput, from + " is neither a regular file nor a directory (a patch holds no others)");
        }
    }
    // Comes after the entries have been made, so that the sync covers their names; the files' own
    // data was synced by CopyInput.
    SyncDir(target);
    return total;
}

// The option's name is also the text ParseNumber uses in its message. Need throws when the option
// is absent, so optional numbers are guarded by Has at the call.
unsigned long long Number(const ParsedArgs& a, const std::string& name, unsigned long long min, unsigned long long max) {
    return ParseNumber(a.Need(name), min, max, name);
}

// Names of the patch that the tool writes itself or takes from a named
// option; --file cannot take them.
const char* const kReservedNames[] = {"zImage", "rd.gz", "updater", "hda1.tgz", "VERSION", "checksum.ardo",
                                      "grub_cksum.ardo", "stage2", "grub.oldmodel", "grub.conf", "GRUB_VER",
                                      "packages", "indexdb.txz", "ardohdpack_img.txz", "sas_fw_upgrade_tool",
                                      "patch.manifest", "patch.sig", "vender"};

}  // namespace

// Returns kExitOk or throws. Nothing is written before the PatchTempDir is made, so option errors
// and refused boot files cost no work.
int CreateVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args,
                             {{"--model", "--version", "--build", "--build-phase", "--product-version", "--counter",
                               "--kernel", "--ramdisk", "--updater", "--root-tree", "--root-tar", "--stage2",
                               "--grub-oldmodel", "--grub-conf", "--grub-version", "--packages", "--indexdb",
                               "--hdpack-img", "--sas-tool", "--xz-preset", "--block-size", "--threads"},
                              {"--file"},
                              {"--no-progress", "--keep-owners", "--allow-special"}});
    if (a.positional.size() != 1) throw ToolError(kExitUsage, "create needs one OUTDIR");
    // Every input is checked before any work, and some are read twice: a
    // stream would not do. Said plainly rather than as a missing file "-".
    for (const char* input : {"--kernel", "--ramdisk", "--updater", "--root-tree", "--root-tar", "--stage2", "--grub-oldmodel",
                              "--grub-conf", "--packages", "--indexdb", "--hdpack-img", "--sas-tool"})
        if (a.Get(input) == "-") throw ToolError(kExitUsage, std::string(input) + ": create reads files, not standard input");
    if (a.positional[0] == "-") throw ToolError(kExitUsage, "create writes a directory, not standard output");
    // Trailing slashes are dropped, so "out//" becomes "out" while "/" stays. With a slash at the
    // end, the lstat below would follow a link instead of seeing the link itself.
    std::string output = a.positional[0];
    while (output.size() > 1 && output.back() == '/') output.pop_back();

    PatchVersion version;
    version.model = a.Need("--model");
    const std::string& v = a.Need("--version");
    size_t dot = v.find('.');
    if (dot == std::string::npos) throw ToolError(kExitUsage, "--version: MAJOR.MINOR");
    // Split at the first dot: "7.2" gives 7 and 2, while "7.2.1" leaves "2.1" for the minor part,
    // which is not a decimal number and is refused.
    version.major = static_cast<unsigned>(ParseNumber(v.substr(0, dot), 2, 9999, "--version major"));
    version.minor = static_cast<unsigned>(ParseNumber(v.substr(dot + 1), 0, 9999, "--version minor"));
    if (dot == 0 || dot > 4 || v.size() - dot - 1 > 4) throw ToolError(kExitUsage, "--version: each part 1 to 4 digits");
    version.build = Number(a, "--build", 1, 99999999);
    version.buildPhase = a.Has("--build-phase") ? Number(a, "--build-phase", 0, 99999999) : 0;
    version.productVersion = a.Get("--product-version");
    CheckPatchVersion(version);
    AUTH_MANIFEST manifest;
    manifest.unique = version.model;
    // Composed from the parsed numbers and not copied from the option, so the manifest and VERSION
    // start from the same values.
    manifest.version = std::to_string(version.major) + "." + std::to_string(version.minor);
    manifest.build = std::to_string(version.build);
    // The upper bound is the largest signed 64-bit number.
    manifest.counter = Number(a, "--counter", 0, 0x7FFFFFFFFFFFFFFFull);

    RootArchiveOptions root;
    root.tree = a.Get("--root-tree");
    root.tar = a.Get("--root-tar");
    // ParseArgs refuses empty values, so empty means not given. Equal emptiness is therefore
    // either both options or neither, and both cases are errors.
    if (root.tree.empty() == root.tar.empty()) throw ToolError(kExitUsage, "give one of --root-tree and --root-tar");
    root.preset = static_cast<int>(a.Has("--xz-preset") ? Number(a, "--xz-preset", 0, 9) : 6);
    root.blockBytes = a.Has("--block-size") ? Number(a, "--block-size", 4096, 1ull << 40) : 0;
    root.threads = static_cast<int>(a.Has("--threads") ? Number(a, "--threads", 0, 1024) : 0);
    // Progress is shown only when standard error is a terminal, so logs and pipes stay free of it
    // even without --no-progress.
    root.progress = !a.Flag("--no-progress") && isatty(STDERR_FILENO);
    root.rules.keepOwners = a.Flag("--keep-owners");
    root.rules.allowSpecial = a.Flag("--allow-special");
    // Read along with the options, so a malformed variable ends the verb before any input is
    // opened.
    root.timeLimit = SourceDateEpoch();
    if (a.Has("--grub-version") && !a.Has("--stage2") && !a.Has("--grub-oldmodel"))
        throw ToolError(kExitUsage, "--grub-version needs the GRUB stage file (--stage2 or --grub-oldmodel)");
    // The 0 only fills the variable; GRUB_VER is written on the presence of the option, not on
    // this value.
    unsigned long long grubVersion = a.Has("--grub-version") ? Number(a, "--grub-version", 1, 99) : 0;

    std::vector<std::pair<std::string, std::string>> extras;
    for (const std::string& arg : a.All("--file")) {
        size_t eq = arg.find('=');
        // Only the first "=" separates, so "notes=/tmp/a=b" gives the name "notes" and the source
        // "/tmp/a=b". Without any "=" the name is the whole word, and the next test refuses it.
        std::string name = arg.substr(0, eq);
        if (eq == std::string::npos || !PlainName(name) || eq + 1 == arg.size())
            throw ToolError(kExitUsage, "--file: NAME=FILE with a plain NAME");
        for (const char* reserved : kReservedNames)
            if (name == reserved) throw ToolError(kExitUsage, "--file: " + name + " is written by create itself");
        // Caught here, a repeated name is a usage error; left to the copy, it would fail at O_EXCL
        // after much of the work was done.
        for (const auto& e : extras)
            if (e.first == name) throw ToolError(kExitUsage, "--file: " + name + " is given twice");
        extras.emplace_back(name, arg.substr(eq + 1));
    }

    struct stat st {};
    // lstat also finds a dangling link, which counts as an existing output.
    if (lstat(output.c_str(), &st) == 0) throw ToolError(kExitExists, output + " exists already");

    // The inputs, before any work: the boot files by their formats, the
    // root by the rules of a root archive.
    InputFile kernel = OpenInput(a.Need("--kernel")), ramdisk = OpenInput(a.Need("--ramdisk")),
              updater = OpenInput(a.Need("--updater"));
    // The checks use the descriptors that CopyInput reads later, so replacing a file at its path
    // in between does not change what goes into the patch.
    CheckKernelImage(kernel.fd.Get(), "--kernel " + kernel.path);
    CheckRamdisk(ramdisk.fd.Get(), "--ramdisk " + ramdisk.path);
    CheckUpdaterProgram(updater.fd.Get(), "--updater " + updater.path);
    // Opened before the output is begun, and the same object is handed to WriteRootArchive below.
    RootInput rootInput = OpenRootInput(root);

    PatchTempDir dir(output);
    CopyInput(kernel, dir / "zImage", 0644);
    CopyInput(ramdisk, dir / "rd.gz", 0644);
    CopyInput(updater, dir / "updater", 0755);
    // Filled in the fixed order of the table below, not in the order of the command line, so the
    // checksum lines do not depend on how the options were typed.
    std::vector<std::string> grubFiles;
    for (const auto& [option, name] : {std::pair<const char*, const char*>{"--stage2", "stage2"},
                                       {"--grub-oldmodel", "grub.oldmodel"},
                                       {"--grub-conf", "grub.conf"}}) {
        if (!a.Has(option)) continue;
        CopyFile(a.Need(option), dir / name, 0644);
        grubFiles.push_back(name);
    }
    // For --grub-version 2 the file holds the single line "GRUB_VERSION=2".
    if (a.Has("--grub-version")) WriteNewFile(dir / "GRUB_VER", "GRUB_VERSION=" + std::to_string(grubVersion) + "\n", 0644);
    // The GRUB checksum file of the boot table: the lines of the GRUB files.
    WriteNewFile(dir / "grub_cksum.ardo", ChecksumText(dir.Path(), grubFiles, false), 0644);

    std::vector<std::string> sasFiles, packageFiles;
    // The sizes measured here and below go into version, so these copies must come before
    // VersionText is called.
    if (a.Has("--packages")) version.packageKB = KiloBytes(CopyTree(a.Need("--packages"), dir / "packages", "packages", &packageFiles));
    if (a.Has("--indexdb")) version.indexdbKB = KiloBytes(CopyFile(a.Need("--indexdb"), dir / "indexdb.txz", 0644));
    if (a.Has("--hdpack-img")) version.hdpackKB = KiloBytes(CopyFile(a.Need("--hdpack-img"), dir / "ardohdpack_img.txz", 0644));
    // The paths of these files are kept for the checksum file, where files below the top directory
    // would otherwise be left out.
    if (a.Has("--sas-tool")) CopyTree(a.Need("--sas-tool"), dir / "sas_fw_upgrade_tool", "sas_fw_upgrade_tool", &sasFiles);
    for (const auto& [name, source] : extras) CopyFile(source, dir / name, ModeLike(source));

    version.extractKB = KiloBytes(WriteRootArchive(root, rootInput, dir / "hda1.tgz"));
    // Written once the last size, extractKB, is known, and before the listing below so that it
    // gets a checksum line too.
    WriteNewFile(dir / "VERSION", VersionText(version), 0644);

    // "checksum.ardo": every file at the top (the checks of the boot media
    // and of the recovery copy pick their lines by name) and the SAS tool's
    // files, which the recovery copy takes along.
    std::vector<std::string> listed;
    // The directory is read before checksum.ardo and the manifest exist, so neither gets a line in
    // the checksum file. Subdirectories such as packages are skipped.
    for (const auto& e : fs::directory_iterator(dir.Path()))
        if (e.is_regular_file()) listed.push_back(e.path().filename().string());
    std::sort(listed.begin(), listed.end());
    // Appended after the sort and already ordered by CopyTree, so the result is the same on every
    // run.
    listed.insert(listed.end(), sasFiles.begin(), sasFiles.end());
    WriteNewFile(dir / kArdoCksumFileName, ChecksumText(dir.Path(), listed, true), 0644);

    // Last, the manifest of everything above; signatures come with sign
    // or attach.
    ListPatchFiles(dir.Path(), &manifest);
    // The manifest file is created after ListPatchFiles has run, so it does not list itself. Any
    // file added to the patch must be written before that call.
    WriteNewFile(dir / AUTH_MANIFEST_FILE, ManifestText(manifest), 0644);

    dir.CommitAs(output);
    // The path is printed only after the commit, so a script that reads it gets the name of a
    // finished patch.
    printf("%s\n", output.c_str());
    return kExitOk;
}

}  // namespace naospatch
