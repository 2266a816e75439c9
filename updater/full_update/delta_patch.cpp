/*
 * Admits a delta patch against the installed system and later rebuilds the new root tar from it.
 * Admission goes from the cheapest check to the dearest: delta header, manifest lines, version,
 * room, then the hashes of the installed files. The rebuild opens the delta and the root partition
 * afresh and shares no state with admission. Its bytes pass through a small pool of blocks, which
 * the applying thread writes to the volume and a second thread hashes. The tar counts as good only
 * after the final comparison of size and hash, and a failure at an earlier step removes the
 * target.
 */
#include "updater/full_update/delta_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sodium.h>

#include "corelib/fd_io.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/unique_fd.h"
#include "delta/delta_apply.h"
#include "delta/delta_base.h"
#include "delta/delta_format.h"
#include "lib/cksum/cksum_crc.h"
#include "updater/common/root_mount.h"
#include "updater/common/update_log.h"
#include "updater/full_update/staging.h"

namespace {
constexpr char kUnit[] = "updater";
constexpr int kStatusNoRoom = 16;
// 10240 KB is 10 MB, kept free on top of what the tar and its companions need.
constexpr long long kRoomMarginKB = 10240;
// The base check reads and hashes on two threads, as the appliance has two
// cores.
constexpr unsigned kCheckThreads = 2;
// 4 MB a block and three blocks bound the buffers at 12 MB: one can be filled while another is
// hashed and the third waits.
constexpr size_t kBlock = 4 << 20;
constexpr size_t kBlocks = 3;

// Names from the delta file may hold any byte but NUL: logs and the message
// file get printable text.
std::string Printable(std::string text) {
    // The test holds whether char is signed or not: byte 0xC3 is either -61, below 0x20, or 195,
    // above 0x7E, and becomes '?' both ways.
    for (char& c : text)
        if (c < 0x20 || c > 0x7E || c == '"') c = '?';
    return text;
}

// The exact reason goes to the log only; the user gets one fixed text whatever the cause. The
// status is returned so that a check can end with "return Refuse(...)".
int Refuse(const std::string& why) {
    LOG_E("delta patch refused: %s", Printable(why).c_str());
    (void)UPDTSetMessage(UPDT_MESSAGE_KEY_EXTRA,
                         "This update package carries only the changes from one system version, and this system "
                         "is not that version as it was installed. Please install the full update package instead.");
    return UPDT_STATUS_DELTA_BASE;
}

// The delta file of the patch, open, with its header read.
bool OpenDelta(const UPDT_RUN_CONTEXT& ctx, UniqueFd* pFd, DELTA_HEADER* pHeader, std::string* pReason) {
    std::string path = ctx.PatchPath(DELTA_FILE_NAME);
    // O_NONBLOCK keeps a FIFO of this name from blocking the open, and O_NOFOLLOW makes a link in
    // the last path component fail. The type is then taken from the open descriptor, so it is that
    // of the file that will be read.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0) {
        *pReason = std::string(DELTA_FILE_NAME) + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *pReason = std::string(DELTA_FILE_NAME) + " is not a regular file";
        return false;
    }
    std::string why;
    if (!DeltaReadHeader(fd.Get(), static_cast<uint64_t>(st.st_size), pHeader, &why)) {
        *pReason = std::string(DELTA_FILE_NAME) + " " + why;
        return false;
    }
    *pFd = std::move(fd);
    return true;
}

// Version and build are compared as text, so the manifest must spell them plainly: major 7 and
// minor 2 give "7.2", and "7.02" does not agree.
bool AgreesWithManifest(const DELTA_HEADER& h, const AUTH_MANIFEST_DELTA& m) {
    return m.baseVersion == std::to_string(h.baseMajor) + "." + std::to_string(h.baseMinor) &&
           m.baseBuild == std::to_string(h.baseBuild) && m.baseFiles == h.bases.size() &&
           m.targetSize == h.targetSize && m.targetHash == h.targetHash;
}

// The installed root partition, for reading only.
bool BaseSource(RootMount& root, std::unique_ptr<DeltaBaseDir>* pSource, std::string* pReason) {
    if (root.Mount(true) != 0) {
        *pReason = std::string("the root partition cannot be mounted at ") + UPDT_ROOT_MOUNT;
        return false;
    }
    UniqueFd fd;
    if (!DeltaBaseDir::OpenPath(UPDT_ROOT_MOUNT, &fd, pReason)) return false;
    *pSource = std::make_unique<DeltaBaseDir>(std::move(fd));
    return true;
}

// Room on the volume for the tar and the companions, counting an earlier
// staged tar that the rebuild replaces.
int CheckRoom(const UPDT_RUN_CONTEXT& ctx, const UPDT_PATCH_INFO& patch, const DELTA_HEADER& h) {
    // Rounded up to whole kilobytes: 1025 bytes count as 2 KB.
    long long needKB = static_cast<long long>((h.targetSize + 1023) / 1024);
    // A sum that overflows becomes the largest value, so the comparison below fails for lack of
    // room instead of passing on a wrapped, small number.
    if (__builtin_add_overflow(needKB, patch.packageExtractSizeKB, &needKB) ||
        __builtin_add_overflow(needKB, patch.indexdbExtractSizeKB, &needKB) ||
        __builtin_add_overflow(needKB, patch.hdpackImgExtractSizeKB, &needKB) ||
        __builtin_add_overflow(needKB, kRoomMarginKB, &needKB))
        needKB = LLONG_MAX;
    struct statfs fs {};
    if (statfs(ctx.volume.c_str(), &fs) != 0) {
        LOG_E("Failed to statfs %s [%m]", ctx.volume.c_str());
        return kStatusNoRoom;
    }
    // f_bavail leaves out the blocks reserved for root. Both factors are widened before they are
    // multiplied: 4096 bytes times 262144 blocks gives 1048576 KB.
    unsigned long long freeKB =
        static_cast<unsigned long long>(fs.f_bsize) * static_cast<unsigned long long>(fs.f_bavail) / 1024;
    struct stat st {};
    // st_blocks counts units of 512 bytes, so half of it is the kilobytes that truncating the old
    // tar gives back. A link or another kind of entry adds nothing.
    if (lstat(ctx.VolumePath(UPDT_STAGED_TAR).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        freeKB += static_cast<unsigned long long>(st.st_blocks) / 2;
    if (freeKB >= static_cast<unsigned long long>(needKB)) return 0;
    LOG_E("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(needKB), freeKB);
    char msg[256];
    // Whole megabytes plus one, so that the figure is not below the need: 10241 KB is shown as
    // 11.00 MB.
    snprintf(msg, sizeof msg,
             "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
             static_cast<double>(needKB / 1024 + 1));
    (void)UPDTSetMessage(UPDT_MESSAGE_KEY_EXTRA, msg);
    return kStatusNoRoom;
}

// The rebuilt tar's way to the volume: blocks are written by the applying
// thread and hashed (BLAKE2b for the target, CRC for the checksum line) by
// a second one, so that the hash costs no time of its own.
class StagedTar : public DeltaOutput {
public:
    StagedTar(int fd, const DELTA_HEADER& h) : fd_(fd), h_(h) {
        for (size_t i = 0; i < kBlocks; i++) free_.push_back(std::make_unique<Block>());
        try {
            // Started in the constructor's body, when the members that HashLoop uses, some
            // declared after hasher_, are already initialized.
            hasher_ = std::thread([this] { HashLoop(); });
        } catch (const std::system_error&) {
            inline_ = true;   // no second thread: hashed as written
        }
        current_ = Take();
    }
    // After a failed apply Finish is not reached, and destroying a std::thread that is still
    // joinable would end the program.
    ~StagedTar() override { StopHasher(); }
    StagedTar(const StagedTar&) = delete;
    StagedTar& operator=(const StagedTar&) = delete;

    bool Put(const uint8_t* p, size_t n, std::string* pReason) override {
        while (n > 0) {
            // There is room for at least one byte here, as a full block is shipped at once and its
            // successor starts empty. 5 MB put into an empty block ship 4 MB and leave 1 MB
            // waiting.
            size_t k = std::min(n, kBlock - current_->used);
            memcpy(current_->bytes + current_->used, p, k);
            current_->used += k;
            p += k;
            n -= k;
            if (current_->used == kBlock && !Ship(pReason)) return false;
        }
        Progress();
        return true;
    }

    // The last block out, the hash compared. false with a reason.
    bool Finish(std::string* pReason, uint32_t* pCrc, uint64_t* pSize) {
        // A tar whose size is an exact multiple of the block size has nothing left here.
        if (current_->used > 0 && !Ship(pReason)) return false;
        // Joining first lets the hasher finish the queued blocks; only then may this thread read
        // hash_ and crc_, which no lock protects.
        StopHasher();
        AuthDigest got = hash_.Final();
        if (written_ != h_.targetSize || sodium_memcmp(got.data(), h_.targetHash.data(), got.size()) != 0) {
            *pReason = "the rebuilt tar does not match the target's size and hash";
            return false;
        }
        *pCrc = ARDOCksumCrcFinish(crc_, written_);
        *pSize = written_;
        return true;
    }

private:
    struct Block {
        uint8_t bytes[kBlock];
        size_t used = 0;
    };

    std::unique_ptr<Block> Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !free_.empty(); });
        std::unique_ptr<Block> b = std::move(free_.front());
        free_.pop_front();
        return b;
    }

    bool Ship(std::string* pReason) {
        if (WriteAll(fd_, current_->bytes, current_->used) != 0) {
            *pReason = std::string("writing ") + UPDT_STAGED_TAR + ": " + strerror(errno);
            return false;
        }
        // Written back beside the work, so that the sync at the end finds little.
        sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(current_->used), SYNC_FILE_RANGE_WRITE);
        written_ += current_->used;
        if (inline_) {
            Hash(*current_);
            current_->used = 0;
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            full_.push_back(std::move(current_));
            cv_.notify_all();
        }
        // Waits when the hasher is behind, which keeps memory bounded. The new block comes back
        // with used at 0.
        current_ = Take();
        return true;
    }

    void Hash(const Block& b) {
        hash_.Update(b.bytes, b.used);
        crc_ = ARDOCksumCrcUpdate(crc_, b.bytes, b.used);
    }

    void HashLoop() {
        for (;;) {
            std::unique_ptr<Block> b;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return !full_.empty() || stop_; });
                // stop_ alone does not end the loop: queued blocks are taken first, so the hash
                // covers everything shipped.
                if (full_.empty()) return;
                b = std::move(full_.front());
                full_.pop_front();
            }
            // Hashed outside the lock, so that the applying thread can go on meanwhile. One hasher
            // and a first-in, first-out queue keep the blocks in file order, on which both sums
            // depend.
            Hash(*b);
            b->used = 0;
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(std::move(b));
            cv_.notify_all();
        }
    }

    void StopHasher() {
        // Makes a second call harmless: the destructor runs after Finish has joined, and without a
        // second thread there is nothing to join.
        if (!hasher_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            cv_.notify_all();
        }
        hasher_.join();
    }

    void Progress() {
        auto now = std::chrono::steady_clock::now();
        if (now < nextProgress_) return;
        nextProgress_ = now + std::chrono::seconds(1);
        unsigned long long percent = h_.targetSize ? written_ * 100 / h_.targetSize : 0;
        // The rebuild takes the first 70 points of the stage: half the tar written is 50 percent,
        // shown as 35.
        UPDTSetProgress('C', static_cast<int>(static_cast<double>(percent) * 0.7));
    }

    int fd_;
    // Held by reference: the header must outlive this object.
    const DELTA_HEADER& h_;
    std::unique_ptr<Block> current_;
    std::deque<std::unique_ptr<Block>> free_, full_;
    // Guards free_, full_ and stop_. Whoever takes a block out of a queue has it alone until it is
    // queued again.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread hasher_;
    bool stop_ = false, inline_ = false;
    AuthHasher hash_;
    uint32_t crc_ = 0;
    uint64_t written_ = 0;
    std::chrono::steady_clock::time_point nextProgress_{};
};
}  // namespace

bool UPDTIsDeltaPatch(const UPDT_RUN_CONTEXT& ctx) {
    struct stat st {};
    // Any entry of this name counts, a dangling link too: the patch is then handled as a delta
    // patch, and OpenDelta refuses the link.
    return lstat(ctx.PatchPath(DELTA_FILE_NAME).c_str(), &st) == 0;
}

int UPDTCheckDeltaBase(const UPDT_RUN_CONTEXT& ctx, const UPDT_PATCH_INFO& patch, const UPDT_PATCH_AUTH& auth) {
    UniqueFd fd;
    DELTA_HEADER h;
    std::string why;
    if (!OpenDelta(ctx, &fd, &h, &why)) return Refuse(why);
    if (auth.verified && auth.delta && !AgreesWithManifest(h, *auth.delta))
        return Refuse(std::string(DELTA_FILE_NAME) + " does not match the manifest's delta lines");
    if (PathEntryExists(ctx.PatchPath("hda1.tgz"))) return Refuse("the patch holds both hda1.tgz and hda1.delta");

    // The version first: another base needs no file looked at.
    RootMount root(ctx);
    UPDT_SYS_INFO sys{};
    int err = 0;
    if (ctx.netInstall && root.Mount(true) != 0) return Refuse("the root partition cannot be mounted");
    if (UPDTGetSysInfo(ctx.netInstall ? UPDT_ROOT_MOUNT : "/", &sys, &err) != 0)
        return Refuse("the installed system's version cannot be read");
    // All three numbers must be equal; a newer build is refused like an older one.
    if (static_cast<unsigned>(sys.major) != h.baseMajor || static_cast<unsigned>(sys.minor) != h.baseMinor ||
        static_cast<uint32_t>(sys.buildNumber) != h.baseBuild)
        return Refuse("it applies to " + std::to_string(h.baseMajor) + "." + std::to_string(h.baseMinor) + " build " +
                      std::to_string(h.baseBuild) + ", this system is " + std::to_string(sys.major) + "." +
                      std::to_string(sys.minor) + " build " + std::to_string(sys.buildNumber));
    // Asked before the installed files are hashed, which takes longer. Its status is passed on as
    // it is, since a full package would not cure a lack of room.
    if (int status = CheckRoom(ctx, patch, h)) return status;

    std::unique_ptr<DeltaBaseDir> source;
    if (!BaseSource(root, &source, &why)) return Refuse(why);
    DELTA_BASE_CHECK check = DeltaCheckBase(h, *source, kCheckThreads);
    if (!check.ok) return Refuse("installed file /" + check.reason);
    LOG_E("delta patch: the %zu installed files it refers to match", h.bases.size());
    return 0;
}

int UPDTRebuildDeltaTar(const UPDT_RUN_CONTEXT& ctx, const std::string& target, uint32_t* pCrc, uint64_t* pSize) {
    LOG_E("Rebuild %s from %s", UPDT_STAGED_TAR, DELTA_FILE_NAME);
    UniqueFd delta;
    DELTA_HEADER h;
    std::string why;
    bool ok = OpenDelta(ctx, &delta, &h, &why);
    RootMount root(ctx);
    // Declared after root and so destroyed before it: a directory still open on the partition
    // would keep the mount busy.
    std::unique_ptr<DeltaBaseDir> source;
    UniqueFd out;
    if (ok) ok = BaseSource(root, &source, &why);
    if (ok) {
        out.Reset(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out) why = "cannot create " + target + ": " + strerror(errno);
        ok = static_cast<bool>(out);
    }
    if (ok) {
        // The inner scope ends the hasher thread before the descriptor it was given is closed.
        StagedTar tar(out.Get(), h);
        ok = DeltaApply(delta.Get(), h, *source, tar, &why) && tar.Finish(&why, pCrc, pSize);
    }
    // Closed by hand because close can still report a write error; Release gives up ownership
    // first, so the descriptor is not closed twice.
    if (ok && close(out.Release()) != 0) {
        why = "closing " + target + ": " + strerror(errno);
        ok = false;
    }
    if (ok) return 0;
    LOG_E("Failed to rebuild %s: %s", target.c_str(), Printable(why).c_str());
    out.Reset();
    // Reached also when the failure came before the target was opened: an earlier file there is
    // removed as well, and a missing one is no error.
    if (unlink(target.c_str()) != 0 && errno != ENOENT) LOG_E("unlink %s fail [%m]", target.c_str());
    return -1;
}
