/*
 * Builds a delta patch directory out of two full patches, and reads the delta of an existing patch
 * back for reporting and checking. The verb first verifies both inputs, then unpacks their root
 * archives into a working directory, indexes the two tars and encodes the difference into a hidden
 * directory beside the output. The order inside that directory matters: the delta comes first,
 * then the checksum text computed over it, then the manifest that lists the finished files, and a
 * rename shows the result last. Errors travel as ToolError, so the destructors of the temporary
 * directories clean up on the way out.
 */
#include "tools/naos_patch/delta_make.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "auth/fields.h"
#include "auth/patch_verify.h"
#include "auth/trust_store.h"
#include "corelib/fd_io.h"
#include "corelib/proc_spawn.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "delta/delta_base.h"
#include "delta/delta_format.h"
#include "lib/cksum/cksum_check_dir.h"
#include "tools/naos_patch/children.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/delta_encode.h"
#include "tools/naos_patch/files.h"
#include "tools/naos_patch/manifest_build.h"
#include "tools/naos_patch/patch_content.h"
#include "tools/naos_patch/tar_index.h"

namespace naospatch {

// The --level range printed here repeats the bounds DeltaVerb passes to ParseNumber; change both
// together.
const char kDeltaHelp[] =
    "usage: naos-patch delta OUTDIR --old PATCHDIR --new PATCHDIR --trust FILE\n"
    "         [--level 1-22] [--threads N] [--work-dir DIR] [--no-progress]\n"
    "Makes the delta patch OUTDIR (which must not exist) from two full patches\n"
    "made by create, both verified against the trust store FILE: it equals the new\n"
    "patch except that hda1.tgz is replaced by hda1.delta, which rebuilds the new\n"
    "root tar from the old patch's installed files and what changed. checksum.ardo\n"
    "and patch.manifest are made anew; sign the patch afterwards. Both tars are\n"
    "unpacked into a working directory (beside OUTDIR, or in DIR) while it runs.\n";

namespace {

namespace fs = std::filesystem;

// The one file a delta replaces: its presence in a manifest marks a full patch, and its place in
// the checksum list goes to the delta.
constexpr char kRootArchive[] = "hda1.tgz";

std::string Why(int err) { return strerror(err); }

// An input that passed Verified: the directory as the user named it, and the manifest the
// verification returned, so that later steps need not parse it again.
struct VerifiedPatch {
    std::string dir;
    AUTH_MANIFEST manifest;
};

// Opens the directory and verifies it through that descriptor, then uses the manifest to tell the
// kind of patch. A failed verification ends with kExitRefused, a patch of the wrong kind with
// kExitInput; which ("old" or "new") only words the messages.
VerifiedPatch Verified(const std::string& dir, const AUTH_TRUST_STORE& trust, const char* which) {
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw ToolError(kExitInput, "cannot open the " + std::string(which) + " patch " + dir + ": " + Why(errno));
    AUTH_VERIFY_OPTIONS options;
    options.trust = &trust;
    options.requireRootOwned = false;
    AUTH_VERIFY_RESULT r = AuthVerifyPatch(fd.Get(), options);
    if (!r.ok) throw ToolError(kExitRefused, "the " + std::string(which) + " patch " + dir + " is refused: " + r.reason);
    // One delta entry is enough to reject the patch at once, while the root archive may be listed
    // anywhere, so its absence is known only after the loop.
    bool full = false;
    for (const AUTH_MANIFEST_ENTRY& e : r.manifest.files) {
        if (e.path == DELTA_FILE_NAME) throw ToolError(kExitInput, "the " + std::string(which) + " patch " + dir + " is a delta patch");
        full = full || e.path == kRootArchive;
    }
    if (!full) throw ToolError(kExitInput, "the " + std::string(which) + " patch " + dir + " has no " + kRootArchive);
    return {dir, std::move(r.manifest)};
}

// Starts xz on archive with its output sent to out and returns without waiting; the caller must
// collect the child with CheckXz. The format has to be one xz recognises, whatever the .tgz name
// suggests.
SpawnedChild StartXz(const std::string& archive, const SpawnRedirect& out) {
    const char* argv[] = {kToolXz, "--decompress", "--stdout", "-T0", archive.c_str(), nullptr};
    SpawnOptions opts;
    opts.wantPidFd = true;
    opts.stdinTo = SpawnRedirect::ToNull();
    opts.stdoutTo = out;
    SpawnedChild child = ALIBCSpawn(argv[0], const_cast<char**>(argv), opts);
    // Only a child whose start failed carries an errno, so the reason is appended in that case
    // alone.
    if (!child.Started() || child.StartFailed())
        throw ToolError(kExitFailed, std::string("cannot start ") + kToolXz +
                                         (child.StartFailed() ? ": " + Why(child.StartErrno()) : ""));
    return child;
}

// Waits for the child and accepts nothing but a normal exit with status 0; a failed wait, death by
// signal and a non-zero exit are all reported as an archive that cannot be decompressed.
void CheckXz(SpawnedChild& child, const std::string& archive) {
    int status = WaitInterruptibly(child);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw ToolError(kExitInput, std::string(kToolXz) + " cannot decompress " + archive);
}

// Both root archives unpacked into the working directory, side by side;
// the new tar is hashed on its way.
void Unpack(const std::string& oldArchive, const std::string& newArchive, const std::string& oldTar,
            const std::string& newTar, uint64_t* pNewSize, AuthDigest* pNewHash) {
    // Holds for the whole process and is not undone on return: writing to a pipe without a reader
    // now fails with EPIPE instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    // The old tar needs no hash, so its xz writes straight to the file and runs in parallel while
    // the loop below pumps the new tar.
    SpawnedChild oldXz = StartXz(oldArchive, SpawnRedirect::ToFile(oldTar));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw ToolError(kExitFailed, "pipe: " + Why(errno));
    UniqueFd read(fds[0]), write(fds[1]);
    SpawnedChild newXz = StartXz(newArchive, SpawnRedirect::ToFd(write.Get()));
    // Neither xz runs on (to the end of its archive) when the unpacking is
    // given up.
    ChildKiller killer{&oldXz, &newXz};
    // The parent's copy of the write end must go once the child has its own; while it stayed open,
    // the read loop would never see the end of the pipe.
    write.Reset();
    UniqueFd out(open(newTar.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw ToolError(kExitFailed, "cannot create " + newTar + ": " + Why(errno));
    std::vector<char> buf(1 << 20);
    AuthHasher hasher;
    uint64_t total = 0;
    for (;;) {
        CheckInterrupted();
        ssize_t n = ::read(read.Get(), buf.data(), buf.size());
        // An interrupted read goes round through CheckInterrupted, so a signal to stop is noticed
        // before the next read.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ToolError(kExitFailed, "reading " + std::string(kToolXz) + ": " + Why(errno));
        if (n == 0) break;
        hasher.Update(buf.data(), static_cast<size_t>(n));
        if (WriteAll(out.Get(), buf.data(), static_cast<size_t>(n)) != 0)
            throw ToolError(kExitFailed, "cannot write " + newTar + ": " + Why(errno));
        total += static_cast<uint64_t>(n);
    }
    read.Reset();
    // The end of the pipe does not prove success, since an xz that dies closes it too. Both exit
    // statuses are therefore checked before the size and hash are handed out; when anything
    // throws, the two outputs stay untouched.
    CheckXz(newXz, newArchive);
    CheckXz(oldXz, oldArchive);
    if (total == 0) throw ToolError(kExitInput, newArchive + " holds an empty tar");
    *pNewSize = total;
    *pNewHash = hasher.Final();
}

// For the tars this run unpacked itself, hence kExitFailed and not kExitInput when one does not
// open.
UniqueFd OpenRead(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw ToolError(kExitFailed, "cannot open " + path + ": " + Why(errno));
    return fd;
}

uint64_t SizeOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) throw ToolError(kExitFailed, "fstat: " + Why(errno));
    return static_cast<uint64_t>(st.st_size);
}

// The names of the patch's checksum file, in its order, and whether it
// ends with the trailer.
std::vector<std::string> ChecksumNames(const std::string& dir, bool* pTrailer) {
    std::istringstream in(ReadSmallFile(dir + "/" + kArdoCksumFileName, 1 << 20));
    std::vector<std::string> names;
    *pTrailer = false;
    for (std::string line; std::getline(in, line);) {
        // The first line beginning with '#' is taken as the trailer and ends the list; nothing
        // after it is read.
        if (!line.empty() && line[0] == '#') {
            *pTrailer = true;
            break;
        }
        // Checksum and size are read only to reach the name, and a line with fewer than three
        // fields is skipped. A line "123 456 hda1.tgz" yields the delta's file name in the same
        // position, so the new checksum file keeps the order of the old one.
        std::istringstream fields(line);
        std::string crc, size, name;
        if (fields >> crc >> size >> name) names.push_back(name == kRootArchive ? DELTA_FILE_NAME : name);
    }
    return names;
}

// The new patch's files but its root archive and the files made anew.
void CopyPatch(const std::string& from, const std::string& to) {
    for (const auto& e : fs::directory_iterator(from)) {
        std::string name = e.path().filename();
        // The signature stays behind because it was made for the new patch's own manifest, and
        // this patch gets another one.
        if (name == kRootArchive || name == AUTH_MANIFEST_FILE || name == "patch.sig" || name == kArdoCksumFileName) continue;
        std::error_code ec;
        fs::copy(e.path(), to + "/" + name, fs::copy_options::recursive, ec);
        if (ec) throw ToolError(kExitFailed, "cannot copy " + e.path().string() + ": " + ec.message());
    }
}

// Fills the base fields of the options from the old patch's manifest: version "7.2" with build
// "100" gives major 7, minor 2 and build 100. A version without a dot, or build 0, returns false.
bool ParseBaseVersion(const AUTH_MANIFEST& m, DeltaEncodeOptions* pOptions) {
    size_t dot = m.version.find('.');
    if (dot == std::string::npos) return false;
    pOptions->baseMajor = static_cast<unsigned>(std::stoul(m.version.substr(0, dot)));
    pOptions->baseMinor = static_cast<unsigned>(std::stoul(m.version.substr(dot + 1)));
    pOptions->baseBuild = static_cast<uint32_t>(std::stoul(m.build));
    return pOptions->baseBuild > 0;
}

// The delta file of a patch directory, its header read; false for a full
// patch.
bool ReadDelta(const std::string& dir, DELTA_HEADER* pHeader) {
    std::string path = dir + "/" + DELTA_FILE_NAME;
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO; the regular-file test below
    // then turns it away.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Only a missing file means a full patch. Other failures, such as a symbolic link stopped by
    // O_NOFOLLOW, are errors, so that a delta patch is not mistaken for a full one.
    if (!fd && errno == ENOENT) return false;
    if (!fd) throw ToolError(kExitInput, "cannot open " + path + ": " + Why(errno));
    struct stat st {};
    std::string why;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) throw ToolError(kExitInput, path + " is not a regular file");
    if (!DeltaReadHeader(fd.Get(), static_cast<uint64_t>(st.st_size), pHeader, &why))
        throw ToolError(kExitInput, path + ": " + why);
    return true;
}

}  // namespace

int DeltaVerb(const std::vector<std::string>& args) {
    ParsedArgs a = ParseArgs(args, {{"--old", "--new", "--trust", "--level", "--threads", "--work-dir"}, {}, {"--no-progress"}});
    if (a.positional.size() != 1) throw ToolError(kExitUsage, "delta needs one OUTDIR");
    // Trailing slashes must go before the name is split: for "/tmp/out/" DirOf gives "/tmp/out"
    // and the file name is empty, so the temporary directory would be looked for inside the output
    // itself. A lone "/" is kept.
    std::string output = a.positional[0];
    while (output.size() > 1 && output.back() == '/') output.pop_back();
    DeltaEncodeOptions options;
    // Without the options the level is 19 and the thread count 0, a value the user cannot pass
    // because the accepted range starts at 1.
    options.level = static_cast<int>(a.Has("--level") ? ParseNumber(a.Need("--level"), 1, 22, "--level") : 19);
    options.threads = static_cast<unsigned>(a.Has("--threads") ? ParseNumber(a.Need("--threads"), 1, 256, "--threads") : 0);
    options.progress = !a.Flag("--no-progress") && isatty(STDERR_FILENO);

    AUTH_TRUST_STORE trust;
    std::string why;
    if (!AuthParseTrustStore(ReadSmallFile(a.Need("--trust"), AUTH_TRUST_MAX_BYTES), &trust, &why))
        throw ToolError(kExitInput, "trust store " + a.Need("--trust") + ": " + why);
    VerifiedPatch oldPatch = Verified(a.Need("--old"), trust, "old");
    VerifiedPatch newPatch = Verified(a.Need("--new"), trust, "new");
    if (oldPatch.manifest.unique != newPatch.manifest.unique)
        throw ToolError(kExitInput, "the patches are for different models (" + oldPatch.manifest.unique + ", " +
                                        newPatch.manifest.unique + ")");
    if (!ParseBaseVersion(oldPatch.manifest, &options)) throw ToolError(kExitInput, "the old patch's version cannot be read");
    struct stat st {};
    // An early test that spares the long work; the rename in CommitAs has the final say. lstat
    // makes even a dangling symbolic link count as existing.
    if (lstat(output.c_str(), &st) == 0) throw ToolError(kExitExists, output + " exists already");

    // Placed beside the output so that the closing rename stays within one file system.
    PatchTempDir dir(output);
    // With --work-dir /big this becomes "/big/.naos-delta.work.XXXXXX", otherwise a sibling of the
    // output. It is never committed, so its destructor removes both tars on success as well as on
    // failure.
    PatchTempDir work(a.Has("--work-dir") ? a.Need("--work-dir") + "/naos-delta" : output, "work");
    options.workDir = work.Path();
    const std::string oldTar = work / "old.tar", newTar = work / "new.tar";
    uint64_t newSize = 0;
    AuthDigest newHash{};
    if (options.progress) fputs("naos-patch delta: unpacking both root archives\n", stderr);
    Unpack(oldPatch.dir + "/" + kRootArchive, newPatch.dir + "/" + kRootArchive, oldTar, newTar, &newSize, &newHash);
    // The old tar went straight from xz to its file, so its size comes from fstat; the new one was
    // counted in Unpack.
    UniqueFd oldFd = OpenRead(oldTar), newFd = OpenRead(newTar);
    TarIndex oldIndex = IndexTar(oldFd.Get(), SizeOf(oldFd.Get()));
    TarIndex newIndex = IndexTar(newFd.Get(), newSize);

    CopyPatch(newPatch.dir, dir.Path());
    const std::string deltaPath = dir / DELTA_FILE_NAME;
    UniqueFd out(open(deltaPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) throw ToolError(kExitFailed, "cannot create " + deltaPath + ": " + Why(errno));
    DeltaEncodeStats stats = EncodeDelta(oldFd.Get(), oldIndex, newFd.Get(), newIndex, newSize, newHash, out.Get(), options);
    // CommitAs syncs directories, not the contents of files, so the delta's bytes are flushed
    // here.
    if (fsync(out.Get()) != 0) throw ToolError(kExitFailed, "cannot sync " + deltaPath + ": " + Why(errno));
    out.Reset();

    bool trailer = false;
    // Runs after the encoding because the names now include the delta, which must be complete when
    // its checksum is taken.
    std::vector<std::string> names = ChecksumNames(newPatch.dir, &trailer);
    WriteNewFile(dir / kArdoCksumFileName, ChecksumText(dir.Path(), names, trailer), 0644);
    AUTH_MANIFEST manifest;
    manifest.unique = newPatch.manifest.unique;
    manifest.version = newPatch.manifest.version;
    manifest.build = newPatch.manifest.build;
    manifest.counter = newPatch.manifest.counter;
    // The base and the target, signed with the rest.
    DELTA_HEADER written;
    // Read back from the file, so the manifest states what the delta's header really holds and not
    // what the options asked for.
    if (!ReadDelta(dir.Path(), &written)) throw ToolError(kExitFailed, "the delta just written is gone");
    manifest.delta = AUTH_MANIFEST_DELTA{std::to_string(written.baseMajor) + "." + std::to_string(written.baseMinor),
                                         std::to_string(written.baseBuild), written.bases.size(), written.targetSize,
                                         written.targetHash};
    // Called when the delta and the checksum file are in place and before the manifest itself is
    // written.
    ListPatchFiles(dir.Path(), &manifest);
    WriteNewFile(dir / AUTH_MANIFEST_FILE, ManifestText(manifest), 0644);
    dir.CommitAs(output);

    struct stat full {};
    // The patch is already in place, so a failed stat only makes the report show 0 bytes and 0.00
    // %. A delta of 50 bytes against an archive of 200 prints 25.00 %.
    uint64_t fullBytes = stat((newPatch.dir + "/" + kRootArchive).c_str(), &full) == 0 ? static_cast<uint64_t>(full.st_size) : 0;
    // Standard output gets the path alone, which a script can capture; the statistics go to
    // standard error.
    printf("%s\n", output.c_str());
    fprintf(stderr,
            "naos-patch delta: %s %llu bytes (%s of the new patch %llu bytes, %.2f %%); base %s build %s, %zu files "
            "referenced; %llu files the same, %llu patched (%llu MiB in %llu bytes of patches), %llu sent whole "
            "(%llu MiB, with the headers, in the %llu bytes of the stream); %llu of them as their inflated view\n",
            DELTA_FILE_NAME, static_cast<unsigned long long>(stats.deltaBytes), kRootArchive,
            static_cast<unsigned long long>(fullBytes),
            fullBytes ? 100.0 * static_cast<double>(stats.deltaBytes) / static_cast<double>(fullBytes) : 0.0,
            oldPatch.manifest.version.c_str(), oldPatch.manifest.build.c_str(), stats.baseFiles,
            static_cast<unsigned long long>(stats.sameFiles), static_cast<unsigned long long>(stats.patchedFiles),
            static_cast<unsigned long long>(stats.patchedBytes >> 20), static_cast<unsigned long long>(stats.patchSection),
            static_cast<unsigned long long>(stats.literalFiles), static_cast<unsigned long long>(stats.literalBytes >> 20),
            static_cast<unsigned long long>(stats.streamBytes), static_cast<unsigned long long>(stats.viewedFiles));
    return kExitOk;
}

// The header is used only after ReadDelta has returned true; on false it was never filled.
std::optional<CheckReport::Delta> ReadDeltaInfo(const std::string& dir) {
    DELTA_HEADER h;
    if (!ReadDelta(dir, &h)) return std::nullopt;
    return CheckReport::Delta{h.baseMajor, h.baseMinor, h.baseBuild, h.bases.size(), h.targetSize,
                              AuthHex(h.targetHash.data(), h.targetHash.size())};
}

// A full patch returns before root is opened. A root that cannot be opened throws, while a base
// file that does not match is an ordinary result, returned as text.
std::string CheckDeltaBaseRoot(const std::string& dir, const std::string& root) {
    DELTA_HEADER h;
    if (!ReadDelta(dir, &h)) return {};
    UniqueFd fd;
    std::string why;
    if (!DeltaBaseDir::OpenPath(root, &fd, &why)) throw ToolError(kExitInput, "--base-root " + why);
    DeltaBaseDir source(std::move(fd));
    DELTA_BASE_CHECK check = DeltaCheckBase(h, source, 2);
    return check.ok ? std::string() : "base file " + check.reason;
}

}  // namespace naospatch
