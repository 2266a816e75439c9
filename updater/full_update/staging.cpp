#include "updater/full_update/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/file_stream.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/proc_spawn.h"
#include "corelib/root_owned.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "lib/cksum/cksum_check_dir.h"
#include "lib/cksum/cksum_crc.h"
#include "lib/cksum/cksum_sample.h"
#include "updater/common/exec.h"
#include "updater/common/update_log.h"
#include "updater/common/patch_dir.h"
#include "updater/full_update/delta_patch.h"

namespace {
constexpr char kUnit[] = "updater";
constexpr long long kRoomMarginKB = 10240;
constexpr const char* kPatchArchive = UPDT_PATCH_ARCHIVE;
constexpr size_t kMaxTreeDepth = 64;
// The checksum file under construction, beside the staged archive.
constexpr char kChecksumTemp[] = "checksum.ardo.tmp";

// Flushes a directory's entries to the disk. 0 or -1 (errno set).
int SyncDir(const std::string& dir) {
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.Get()) == 0 ? 0 : -1;
}

// Whether the volume has room for the decompressed archives.
bool ShouldDecompress(const UPDT_RUN_CONTEXT& ctx, const UPDT_PATCH_INFO* pPatch) {
    // Checked sums: sizes beyond any disk do not wrap into a small need.
    long long total = 0, needed = 0;
    if (__builtin_add_overflow(pPatch->extractSizeKB, pPatch->packageExtractSizeKB, &total) ||
        __builtin_add_overflow(total, pPatch->indexdbExtractSizeKB, &total) ||
        __builtin_add_overflow(total, pPatch->hdpackImgExtractSizeKB, &total) ||
        __builtin_add_overflow(total, kRoomMarginKB, &needed)) {
        LOG_E("Require more than %lld KB", LLONG_MAX);
        return false;
    }
    if (total <= 0) {
        LOG_E("Bad parameters %lld", total);
        return false;
    }
    struct statfs fs {};
    if (statfs(ctx.volume.c_str(), &fs) != 0) {
        LOG_E("Failed to statfs %s [%m]", ctx.volume.c_str());
        return false;
    }
    unsigned long long freeKB =
        static_cast<unsigned long long>(fs.f_bsize) * static_cast<unsigned long long>(fs.f_bavail) / 1024;
    unsigned long long needKB = static_cast<unsigned long long>(needed);
    if (freeKB >= needKB) return true;
    LOG_E("Require %llu KB > free space %llu KB", needKB, freeKB);
    return false;
}

// Kills a child that is still running when the scope ends (its owner then
// reaps it).
class KillOnExit {
public:
    explicit KillOnExit(const SpawnedChild& child) : child_(child) {}
    ~KillOnExit() {
        if (child_.Pid() > 0) kill(child_.Pid(), SIGKILL);
    }
    KillOnExit(const KillOnExit&) = delete;
    KillOnExit& operator=(const KillOnExit&) = delete;

private:
    const SpawnedChild& child_;
};

// The cksum numbers of the staged archive, when they were computed while it
// was written.
struct StreamSum {
    bool valid = false;
    uint32_t crc = 0;
    uint64_t size = 0;
};

// Reads what the child has appended to the target since the last call and
// feeds it to the running checksum. Returns the bytes read.
size_t FollowTarget(int fd, std::vector<char>& buf, uint32_t& crc, uint64_t& offset) {
    size_t total = 0;
    for (;;) {
        ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return total;
        crc = ARDOCksumCrcUpdate(crc, buf.data(), static_cast<size_t>(n));
        // Start writing these pages back now, beside the decompression, so
        // that the sync of the checksum file later finds little to flush.
        sync_file_range(fd, static_cast<off_t>(offset), n, SYNC_FILE_RANGE_WRITE);
        offset += static_cast<uint64_t>(n);
        total += static_cast<size_t>(n);
    }
}

// Decompresses the root archive in a child ("xz -cd", all cores) while the
// progress goes from C:0 to C:70 once a second. The parent checksums the
// archive as it grows, on the other core, so that no second pass over it is
// needed. 0 when the child exited 0.
int Decompress(const std::string& source, const std::string& target, long long extractKB, StreamSum* pSum) {
    LOG_E("Decompress hda1.tgz to %s", UPDT_STAGED_TAR);
    std::string command = "/usr/bin/xz -cd " + source + " > " + target;
    const char* argv[] = {kToolXz, "-cd", "-T0", source.c_str(), nullptr};
    SpawnOptions opts;
    opts.stdinTo = SpawnRedirect::ToNull();
    opts.stdoutTo = SpawnRedirect::ToFile(target);
    opts.stderrTo = SpawnRedirect::ToNull();
    // The child's end is noticed at once through its pid descriptor.
    opts.wantPidFd = true;
    SpawnedChild child = ALIBCSpawn(argv[0], const_cast<char**>(argv), opts);
    if (!child.Started() || child.StartFailed()) {
        if (child.StartFailed()) ALIBC_ERR(ALIBC_ERR_FORK);
        LOG_E("ALIBCProcFork fail" ALIBC_ERR_FMT, ALIBC_ERR_ARGS);
        return -1;
    }
    // Whatever ends the follow loop early, the decompression does not run on.
    KillOnExit stop(child);
    UniqueFd follow(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<char> buf(1 << 20);
    uint32_t crc = 0;
    uint64_t offset = 0;
    auto nextProgress = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        if (child.TryWait(&status)) break;
        size_t got = follow ? FollowTarget(follow.Get(), buf, crc, offset) : 0;
        auto now = std::chrono::steady_clock::now();
        if (now >= nextProgress) {
            struct stat st {};
            long long sizeKB = static_cast<long long>(offset / 1024);
            if (stat(target.c_str(), &st) == 0)
                sizeKB = st.st_size / 1024;
            else if (errno != ENOENT)
                LOG_E("failed to stat %s, err=%m", target.c_str());
            // A record without an extract size shows no progress.
            long long percent = extractKB > 0 ? sizeKB * 100 / extractKB : 0;
            UPDTSetProgress('C', static_cast<int>(percent * 0.7));
            nextProgress += std::chrono::seconds(1);
        }
        if (got > 0) continue;  // more may be waiting: read on before sleeping
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextProgress - now).count();
        int timeout = static_cast<int>(std::clamp<long long>(wait, 0, follow ? 20 : 1000));
        if (child.PidFd() >= 0) {
            pollfd pfd{child.PidFd(), POLLIN, 0};
            poll(&pfd, 1, timeout);
        } else {
            usleep(static_cast<useconds_t>(timeout) * 1000);
        }
    }
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        LOG_E("UPDTExecute(%s) fail.", command.c_str());
        return -1;
    }
    if (follow) {
        FollowTarget(follow.Get(), buf, crc, offset);
        struct stat st {};
        if (fstat(follow.Get(), &st) == 0 && static_cast<uint64_t>(st.st_size) == offset) {
            pSum->valid = true;
            pSum->crc = ARDOCksumCrcFinish(crc, offset);
            pSum->size = offset;
        }
    }
    return 0;
}

// Flushes a file and then its directory entry to the disk. 0 or -1 (errno
// of the failed call).
int SyncFileAndDir(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || fsync(fd.Get()) != 0) return -1;
    return SyncDir(path.substr(0, path.rfind('/')));
}

// Writes "checksum.ardo" beside the staged archive: its cksum line and its
// sampled signature, one line. The archive reaches the disk first; the file
// is then built under a fixed temporary name, flushed and renamed over the
// old one, so that after a cut the directory holds either the file it had or
// the complete new one, and never a line for an archive that is not there.
int WriteArchiveChecksum(const std::string& archive, const StreamSum& sum) {
    std::string dir = archive.substr(0, archive.rfind('/'));
    std::string base = archive.substr(archive.rfind('/') + 1);
    if (dir.size() > 255) dir.resize(255);
    if (base.size() > 255) base.resize(255);
    if (!ALIBCFileIsRegFile(archive.c_str())) {
        LOG_E("%s not exists!", archive.c_str());
        return -1;
    }
    if (SyncFileAndDir(archive) != 0) {
        LOG_E("Failed to sync file: %m");
        return -1;
    }
    char cksumLine[256];
    if (sum.valid) {
        snprintf(cksumLine, sizeof cksumLine, "%" PRIu32 " %" PRIu64 " %s", sum.crc, sum.size, base.c_str());
    } else if (ARDOCksumOutput(archive.c_str(), base.c_str(), cksumLine, sizeof cksumLine) != 0) {
        LOG_E("cksum popen failed!");
        return -1;
    }
    long offset = -1, sample = 0, size = 0;
    if (ARDOCksumSample(archive.c_str(), &offset, &sample, &size) != 0) {
        LOG_E("Failed to calculate checksum of %s", archive.c_str());
        return -1;
    }
    char line[256];
    int len = snprintf(line, sizeof line, "%s %ld %ld\n", cksumLine, size + offset, sample);
    if (len < 0 || len >= static_cast<int>(sizeof line)) len = static_cast<int>(sizeof line) - 1;

    std::string path = dir + "/" + kArdoCksumFileName;
    std::string temp = dir + "/" + kChecksumTemp;
    // A leftover of a cut run goes first; unlink does not follow a link.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) LOG_E("unlink %s fail [%m]", temp.c_str());
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        LOG_E("Failed to open file %s", temp.c_str());
        return -1;
    }
    int ret = 0;
    if (write(fd.Get(), line, len) != len) {
        LOG_E("writing unequal bytes to file");
        ret = -1;
    } else if (fchmod(fd.Get(), 0644) != 0) {
        // The mode does not depend on the umask of whoever started the run.
        LOG_E("Failed to chmod %s [%m]", temp.c_str());
        ret = -1;
    } else if (fsync(fd.Get()) != 0) {
        LOG_E("Failed to sync file: %m");
        ret = -1;
    }
    if (close(fd.Release()) != 0 && ret == 0) {
        LOG_E("Failed to close file: %m");
        ret = -1;
    }
    if (ret == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        LOG_E("Failed to rename %s to %s [%m]", temp.c_str(), path.c_str());
        ret = -1;
    }
    if (ret == 0 && SyncDir(dir) != 0) {
        LOG_E("Failed to sync file: %m");
        ret = -1;
    }
    if (ret != 0) {
        LOG_E("Failed to write checksum file");
        unlink(temp.c_str());
        return -1;
    }
    LOG_E("checksum of %s is written", archive.c_str());
    return 0;
}

// Removes the checksum file of an earlier staging before anything of this
// one is written, durably: while the archive is being replaced, no line may
// still vouch for an older archive on the volume. 0 or -1.
int DropChecksumFile(const UPDT_RUN_CONTEXT& ctx) {
    std::string path = ctx.VolumePath(kArdoCksumFileName);
    if (unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return 0;
        LOG_E("unlink %s fail [%m]", path.c_str());
        return -1;
    }
    if (SyncDir(ctx.volume) != 0) {
        LOG_E("Failed to sync file: %m");
        return -1;
    }
    return 0;
}

// The fields of the patch's checksum line for its root archive; false when
// the patch lists none (a patch without a root archive).
bool PatchArchiveLine(const UPDT_RUN_CONTEXT& ctx, std::vector<std::string>* pFields) {
    UniqueFile fp(fopen(ctx.PatchPath(kArdoCksumFileName).c_str(), "re"));
    if (!fp) return false;
    char buf[512];
    while (fgets(buf, sizeof buf, fp.get())) {
        if (buf[0] == '#') break;
        std::vector<std::string> fields;
        for (char* save = nullptr, *tok = strtok_r(buf, " \t\r\n", &save); tok;
             tok = strtok_r(nullptr, " \t\r\n", &save))
            fields.emplace_back(tok);
        if (fields.size() >= 5 && fields[2] == kPatchArchive) {
            fields.resize(5);
            *pFields = std::move(fields);
            return true;
        }
    }
    return false;
}

// Whether the file at path is, byte for byte as far as the checksum line
// can tell, the patch's root archive; fills *pSum on a match.
bool MatchesPatchArchive(const std::string& path, const std::vector<std::string>& fields, StreamSum* pSum) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint32_t crc = 0;
    uint64_t size = 0;
    if (ARDOCksumFile(path.c_str(), &crc, &size) != 0) return false;
    if (std::to_string(crc) != fields[0] || std::to_string(size) != fields[1]) return false;
    char* end = nullptr;
    long offset = strtol(fields[3].c_str(), &end, 10);
    // A negative field would ask the sampler for a random offset.
    if (end == fields[3].c_str() || *end != '\0' || offset < 0) return false;
    long sample = 0, sampledSize = 0;
    if (ARDOCksumSample(path.c_str(), &offset, &sample, &sampledSize) != 0) return false;
    if (std::to_string(sample) != fields[4]) return false;
    pSum->valid = true;
    pSum->crc = crc;
    pSum->size = size;
    return true;
}

// Moves one companion archive; a failure is logged and otherwise ignored.
void MoveCompanion(const UPDT_RUN_CONTEXT& ctx, const char* name, const char* stagedName) {
    std::string source = ctx.PatchPath(name);
    if (!PathEntryExists(source)) return;
    std::string target = ctx.VolumePath(stagedName);
    if (UPDTExecute({kToolMv, "-f", source, target}) != 0)
        LOG_E("mv %s to %s fail.", name, target.c_str());
}

void MoveSasTool(const UPDT_RUN_CONTEXT& ctx) {
    std::string source = ctx.PatchPath(UPDT_STAGED_SAS_TOOL);
    if (!PathEntryExists(source)) return;
    std::string target = ctx.VolumePath(UPDT_STAGED_SAS_TOOL);
    if (PathEntryExists(target) && ALIBCExec(kToolRm, "-rf", target.c_str(), nullptr, nullptr) != 0)
        LOG_E("remove %s fail [%m]", target.c_str());
    std::vector<std::string> mv = {kToolMv, "-f", source, target};
    if (UPDTExecute(mv) != 0) LOG_E("%s fail.", UPDTCommandText(mv).c_str());
}

// An item moved out of the patch is the only copy of it: when the patch no
// longer holds it and the staged one is the patch's own (the root archive
// matches the patch's line for it; a companion was verified where it is
// staged), it goes back into the patch instead of being removed (and stays
// where it is when it cannot). true when it was not removed.
bool KeepsMovedItem(const UPDT_RUN_CONTEXT& ctx, const UPDT_MOVED_ITEM& item, const std::string& staged,
                    const std::vector<std::string>& keep) {
    const std::string source = ctx.PatchPath(item.szPatchName);
    if (PathEntryExists(source)) return false;
    if (strcmp(item.szPatchName, kPatchArchive) == 0) {
        std::vector<std::string> line;
        StreamSum sum;
        if (!PatchArchiveLine(ctx, &line) || !MatchesPatchArchive(staged, line, &sum)) return false;
    } else if (std::find(keep.begin(), keep.end(), item.szPatchName) == keep.end()) {
        return false;
    }
    if (rename(staged.c_str(), source.c_str()) != 0) {
        LOG_E("keep %s: it is the only copy of %s [%m]", staged.c_str(), item.szPatchName);
        return true;
    }
    LOG_E("%s moved back to %s", staged.c_str(), source.c_str());
    if (SyncDir(ctx.patchDir) != 0 || SyncDir(ctx.volume) != 0) LOG_E("Failed to sync file: %m");
    return true;
}

// Why the entry name of the directory dirFd (path in messages) could be
// changed by someone other than root; empty when it cannot, or when it
// does not exist.
std::string OpenToOthers(int dirFd, const char* szName, const std::string& path, size_t depth) {
    struct stat st {};
    if (fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::string() : path + ": " + strerror(errno);
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return path + " is neither a regular file nor a directory";
    if (st.st_uid != 0) return path + " belongs to uid " + std::to_string(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by group or others";
    if (!S_ISDIR(st.st_mode)) return {};
    if (depth >= kMaxTreeDepth) return path + " is nested too deeply";
    UniqueFd fd(openat(dirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int dupFd = fd ? fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0) : -1;
    UniqueDir dir(dupFd >= 0 ? fdopendir(dupFd) : nullptr);
    if (!dir) {
        if (dupFd >= 0) close(dupFd);
        return path + ": " + strerror(errno);
    }
    errno = 0;
    while (const dirent* e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string why = OpenToOthers(fd.Get(), e->d_name, path + "/" + e->d_name, depth + 1);
        if (!why.empty()) return why;
        errno = 0;
    }
    return errno != 0 ? path + ": " + strerror(errno) : std::string();
}

int UndoStaging(const UPDT_RUN_CONTEXT& ctx, const std::vector<std::string>& keep) {
    UPDTRemoveStagedFiles(ctx, keep);
    return -1;
}
}  // namespace

int UPDTCheckStagingVolume(const UPDT_RUN_CONTEXT& ctx) {
    ROOT_DIR_WALK walk = UPDTWalkRootOnlyDir(ctx.volume);
    std::string why = walk.why;
    if (why.empty() && walk.link) why = walk.at + " is a symbolic link";
    if (why.empty() && !walk.fd) why = walk.at + ": " + strerror(walk.err);
    static constexpr const char* kNames[] = {
        UPDT_STAGED_TAR,      UPDT_STAGED_TGZ,     UPDT_STAGED_CHECKSUM, UPDT_STAGED_PACKAGES,
        UPDT_STAGED_INDEXDB,  UPDT_STAGED_HDPACK,  UPDT_STAGED_SAS_TOOL, UPDT_BACKUP_DIR_NAME,
    };
    for (const char* name : kNames) {
        if (!why.empty()) break;
        why = OpenToOthers(walk.fd.Get(), name, ctx.VolumePath(name), 0);
    }
    if (why.empty()) return 0;
    LOG_E("Refused volume %s: %s; the next boot would read what others can change", ctx.volume.c_str(), why.c_str());
    return UPDT_STATUS_UNSAFE_VOLUME;
}

int UPDTMoveOrExtractPatch(const UPDT_RUN_CONTEXT& ctx, const UPDT_PATCH_INFO* pPatch, int blDecompress,
                           const std::vector<std::string>& keep) {
    auto Undo = [&ctx, &keep] { return UndoStaging(ctx, keep); };
    if (!pPatch) return Undo();
    std::string source = ctx.PatchPath(kPatchArchive);
    std::string archive;
    StreamSum sum;
    std::vector<std::string> line;
    if (UPDTIsDeltaPatch(ctx)) {
        // Always the tar: there is no compressed archive to move. A rerun
        // rebuilds it anew, as the delta stays in the patch.
        archive = ctx.VolumePath(UPDT_STAGED_TAR);
        if (DropChecksumFile(ctx) != 0 || UPDTRebuildDeltaTar(ctx, archive, &sum.crc, &sum.size) != 0) return Undo();
        sum.valid = true;
    } else if (PathEntryExists(source)) {
        // The room is judged on the volume as the run found it.
        bool decompress = blDecompress || ShouldDecompress(ctx, pPatch);
        if (DropChecksumFile(ctx) != 0) return Undo();
        if (decompress) {
            archive = ctx.VolumePath(UPDT_STAGED_TAR);
            if (Decompress(source, archive, pPatch->extractSizeKB, &sum) != 0) return Undo();
        } else {
            archive = ctx.VolumePath(UPDT_STAGED_TGZ);
            LOG_E("Move hda1.tgz to %s", UPDT_STAGED_TGZ);
            std::vector<std::string> mv = {kToolMv, "-f", source, archive};
            if (UPDTExecute(mv) != 0) {
                LOG_E("UPDTExecute(%s) fail.", UPDTCommandText(mv).c_str());
                return Undo();
            }
        }
    } else if (PatchArchiveLine(ctx, &line)) {
        // The patch lists a root archive that is gone: a run cut after
        // moving it. The moved archive is staged only when it is still the
        // patch's; anything else is a failure, never an empty success.
        archive = ctx.VolumePath(UPDT_STAGED_TGZ);
        if (DropChecksumFile(ctx) != 0) return Undo();
        if (!MatchesPatchArchive(archive, line, &sum)) {
            LOG_E("hda1.tgz is missing and %s does not match it", archive.c_str());
            return Undo();
        }
        LOG_E("hda1.tgz was moved to %s before", UPDT_STAGED_TGZ);
    }
    if (!archive.empty() && WriteArchiveChecksum(archive, sum) != 0) {
        LOG_E("Failed to write checksum of %s under %s", archive.c_str(), ctx.volume.c_str());
        return Undo();
    }
    UPDTSetProgress('C', 70);
    MoveCompanion(ctx, "packages", UPDT_STAGED_PACKAGES);
    MoveCompanion(ctx, "indexdb.txz", UPDT_STAGED_INDEXDB);
    MoveCompanion(ctx, "ardohdpack_img.txz", UPDT_STAGED_HDPACK);
    MoveSasTool(ctx);
    return 0;
}

int UPDTRemoveStagedFiles(const UPDT_RUN_CONTEXT& ctx, const std::vector<std::string>& keep) {
    // The decompressed archive first, then the moved items in their order.
    const std::string tar = ctx.VolumePath(UPDT_STAGED_TAR);
    if (PathEntryExists(tar) && unlink(tar.c_str()) != 0) LOG_E("unlink %s fail [%m]", tar.c_str());
    for (const UPDT_MOVED_ITEM& item : UPDT_MOVED_ITEMS) {
        std::string path = ctx.VolumePath(item.szStagedName);
        if (!PathEntryExists(path) || KeepsMovedItem(ctx, item, path, keep)) continue;
        if (item.blTree) {
            if (ALIBCExec(kToolRm, "-rf", path.c_str(), nullptr, nullptr) != 0)
                LOG_E("remove %s fail [%m]", path.c_str());
        } else if (unlink(path.c_str()) != 0) {
            LOG_E("unlink %s fail [%m]", path.c_str());
        }
    }
    return 0;
}
