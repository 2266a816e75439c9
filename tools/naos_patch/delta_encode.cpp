/*
 * Plans and writes a delta that rebuilds the new tar byte by byte from start to end. The old tar's
 * files are first hashed and indexed by content and by several forms of their names. Then each new
 * member is planned as literal bytes, as a copy of an old file, or as one or more jobs. Worker
 * threads measure and compress the jobs ahead of the calling thread, which takes the results in
 * tar order and feeds the writer. So the order must be Build, Decide, Write. A bounded window of
 * jobs, one mutex and one condition variable tie the workers to the writing thread.
 */
#include "tools/naos_patch/delta_encode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "delta/delta_bytes.h"
#include "delta/delta_format.h"
#include "delta/delta_write.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/deflate_view.h"

namespace naospatch {
namespace {

// A file above this is patched in segments of kSegment bytes, each against
// the part of the old file around the same relative place.
constexpr uint64_t kWhole = DELTA_MAX_PATCH_OUT;
// Also the step for views too large for one patch, see Segments().
constexpr uint32_t kSegment = 16u << 20;
// Smaller files are sent whole: a patch's frame and command cost more.
constexpr uint64_t kMinPatch = 64;
// Each candidate costs a read of its window and a probe compression per job, so this bounds the
// work for a file.
constexpr size_t kMaxCandidates = 4;
// A name shared by more old files than this (index.html, Makefile) says
// nothing about where a file came from.
constexpr size_t kMaxSameName = 64;
// A low zstd level used just to compare the choices; the winning patch is then compressed again at
// the level from the options.
constexpr int kProbeLevel = 3;
// A patch is used when it is below this part of the file compressed alone
// at the probe level (the command stream compresses what is sent whole
// better than that, together with its neighbours).
constexpr double kPatchGain = 0.8;
// Caps how many jobs may be taken beyond the one the writer waits for, and so how many finished
// frames lie in memory: with 8 threads, 64 jobs.
constexpr size_t kJobsAheadPerThread = 8;
// What a command and a frame's head cost, and a view's region, in bytes.
constexpr size_t kPieceCost = 25;
// Counted for both the old and the new view's regions, so that a file of many tiny streams does
// not look cheaper as a view than it is.
constexpr size_t kRegionCost = 10;
// The largest view made of one file (the maker's memory, not the format's).
constexpr uint64_t kMaxView = 96ull << 20;
// Buffer size for hashing and for copying literal runs; files of any size pass through it
// piecewise.
constexpr size_t kChunk = 1 << 20;

// An err of 0 stands for a read that failed without a system error, which means too few bytes were
// there.
std::string Why(int err) { return err ? strerror(err) : "the file ends early"; }

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reads exactly n bytes at an absolute offset of the tar, or throws; callers add a member's data
// offset themselves.
void ReadRange(int fd, void* p, size_t n, uint64_t offset) {
    if (!DeltaReadAt(fd, p, n, offset)) throw ToolError(kExitFailed, "cannot read a tar: " + Why(errno));
}

// Digest of a byte range, read in chunks so that a large file is never held in memory. A size of 0
// skips the loop and gives the digest of no bytes.
DeltaBaseDigest HashRange(int fd, uint64_t offset, uint64_t size) {
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
    DeltaBaseHasher hasher;
    for (uint64_t at = 0; at < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, buf.size()));
        ReadRange(fd, buf.data(), n, offset + at);
        hasher.Update(buf.data(), n);
        at += n;
    }
    return hasher.Final();
}

// Runs fn(i) for i in [0, count) on threads threads; the first exception
// is thrown here once all have stopped.
void ParallelFor(size_t count, unsigned threads, const std::function<void(size_t)>& fn) {
    // Indexes are handed out one at a time rather than in fixed shares, so a few huge files do not
    // leave the other threads idle.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex mutex;
    auto work = [&] {
        try {
            // The failed flag is tested before an index is taken: after an exception the calls
            // under way finish, but no new ones start.
            for (size_t i; !failed && (i = next.fetch_add(1)) < count;) fn(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            // Later exceptions are dropped; only the first one caught is kept for the caller.
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread does a share of the work too; with threads at 1
    // nothing is spawned.
    for (unsigned t = 1; t < threads; t++) pool.emplace_back(work);
    work();
    // The lambda and the state it captures live on this stack frame, so every thread must be
    // joined before the rethrow below.
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

// Version numbers set aside: every run of digits becomes "#".
std::string Versionless(std::string_view s) {
    // A run counts once whatever its length: "libfoo.so.1.2.10" and "libfoo.so.1.3.9" both give
    // "libfoo.so.#.#.#".
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] >= '0' && s[i] <= '9') {
            while (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') i++;
            out += '#';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The digest's first 8 bytes as a hash map key. Different digests may share it, so SameContent()
// compares the full digest as well.
uint64_t HashKey(const DeltaBaseDigest& d) {
    uint64_t k = 0;
    memcpy(&k, d.data(), sizeof k);
    return k;
}

// A file of the old tar that the delta may name as a base. The offset is that of its content
// within the tar, and the hash is filled in by Build() after the list is sorted.
struct OldFile {
    std::string path;
    uint64_t offset = 0, size = 0;
    DeltaBaseDigest hash{};
};

// The old tar's files that an appliance holds as they are in the tar.
class OldFiles {
public:
    // newIndex: the files of the new tar, whose paths say which old files
    // are gone from it.
    void Build(int fd, const TarIndex& index, const TarIndex& newIndex, unsigned threads) {
        // The last member of a path is what the appliance has there; a
        // file below a path that ends as a link (or anything but a
        // directory) is not reached without following it.
        std::unordered_map<std::string, const TarIndexEntry*> last;
        // Later members overwrite earlier ones in the map, so what stays is the last entry of each
        // path.
        for (const TarIndexEntry& m : index.members) last[m.path] = &m;
        for (const auto& [path, m] : last) {
            if (!m->regular || m->size == 0 || !DeltaIsReferablePath(path)) continue;
            bool reachable = true;
            // Checks each parent in turn: for "usr/lib/a.so" first "usr", then "usr/lib". A parent
            // that the tar does not list is taken as a directory.
            for (size_t slash = path.find('/'); reachable && slash != std::string::npos; slash = path.find('/', slash + 1)) {
                auto it = last.find(path.substr(0, slash));
                reachable = it == last.end() || it->second->type == '5';
            }
            if (reachable) files_.push_back({path, m->data, m->size, {}});
        }
        // The map's order is arbitrary, so sorting gives each file a fixed index and the delta
        // does not vary with it. It has to come before the maps below, which store these indexes.
        std::sort(files_.begin(), files_.end(), [](const OldFile& a, const OldFile& b) { return a.path < b.path; });
        // Each call writes the hash of its own element and the vector does not grow meanwhile, so
        // no lock is needed.
        ParallelFor(files_.size(), threads, [&](size_t i) { files_[i].hash = HashRange(fd, files_[i].offset, files_[i].size); });
        for (size_t i = 0; i < files_.size(); i++) {
            const OldFile& f = files_[i];
            byHash_.emplace(HashKey(f.hash), i);
            byPath_.emplace(f.path, i);
            byVersionless_.emplace(Versionless(f.path), i);
            byName_.emplace(NameOf(f.path), i);
            byVersionlessName_.emplace(Versionless(NameOf(f.path)), i);
        }
        std::unordered_map<std::string, bool> kept;
        for (const TarIndexEntry& m : newIndex.members)
            if (m.regular) kept[m.path] = true;
        // Orphans are the old files whose path is not a regular file in the new tar; they are
        // grouped by kind for AddOrphans().
        for (size_t i = 0; i < files_.size(); i++)
            if (!kept.count(files_[i].path)) orphans_[KindOf(files_[i].path)].emplace_back(files_[i].size, i);
        // Sorted by size, then by index, as the binary search in AddOrphans() requires.
        for (auto& [kind, list] : orphans_) std::sort(list.begin(), list.end());
    }

    size_t Count() const { return files_.size(); }
    const OldFile& At(size_t i) const { return files_[i]; }

    // An old file with this content (the one at the same path first).
    std::optional<size_t> SameContent(const std::string& path, uint64_t size, const DeltaBaseDigest& hash) const {
        // Without a match at the same path, the smallest path among equal files wins, so the order
        // in which the map returns them does not matter.
        std::optional<size_t> found;
        auto [b, e] = byHash_.equal_range(HashKey(hash));
        for (auto it = b; it != e; ++it) {
            const OldFile& f = files_[it->second];
            if (f.size != size || f.hash != hash) continue;
            if (f.path == path) return it->second;
            if (!found || f.path < files_[*found].path) found = it->second;
        }
        return found;
    }

    // Old files the new file may have come from, most likely first.
    std::vector<size_t> Candidates(const std::string& path, uint64_t size) const {
        // Groups are added from the strongest tie to the weakest, and a file already listed is not
        // added again. At most kMaxCandidates come back, and callers rely on the first being the
        // likeliest.
        std::vector<size_t> out;
        auto add = [&](const std::unordered_multimap<std::string, size_t>& map, const std::string& key, size_t limit) {
            auto [b, e] = map.equal_range(key);
            std::vector<size_t> group;
            for (auto it = b; it != e; ++it) {
                // Drops the whole group, not just the surplus: which 64 files came first would
                // depend on the map's order.
                if (group.size() >= limit) return;  // too common to say anything
                if (std::find(out.begin(), out.end(), it->second) == out.end()) group.push_back(it->second);
            }
            // The closest in size first, then by path for a fixed order.
            auto distance = [&](size_t i) {
                uint64_t s = files_[i].size;
                return s > size ? s - size : size - s;
            };
            // For a new file of 100 bytes, old ones of 90 and 130 are 10 and 30 away, so the one
            // of 90 comes first.
            std::sort(group.begin(), group.end(), [&](size_t a, size_t b2) {
                return distance(a) != distance(b2) ? distance(a) < distance(b2) : files_[a].path < files_[b2].path;
            });
            for (size_t i : group)
                if (out.size() < kMaxCandidates) out.push_back(i);
        };
        if (auto it = byPath_.find(path); it != byPath_.end()) out.push_back(it->second);
        // No limit here, since the directories must agree as well and the match is still telling
        // when it is shared.
        add(byVersionless_, Versionless(path), SIZE_MAX);
        add(byName_, NameOf(path), kMaxSameName);
        add(byVersionlessName_, Versionless(NameOf(path)), kMaxSameName);
        // Guessing by kind and size is a last resort, used when no name gave even one candidate.
        if (out.empty()) AddOrphans(path, size, &out);
        return out;
    }

private:
    // The kind of a file by its name: its last suffix with digits set aside
    // ("debug", "so", "#"), or none.
    static std::string KindOf(const std::string& path) {
        // "libz.so.1" gives "#" and "x.debug" gives "debug"; a name whose only dot is its first
        // character, such as ".profile", has no kind.
        std::string name = NameOf(path);
        size_t dot = name.rfind('.');
        return dot == std::string::npos || dot == 0 ? std::string() : Versionless(name.substr(dot + 1));
    }

    // A new file that no name ties to an old one: the old files of its kind
    // that are gone from the new tar and within a factor of two of its size,
    // the closest first (a rebuilt library's debug file is named by the
    // hash of its build).
    void AddOrphans(const std::string& path, uint64_t size, std::vector<size_t>* pOut) const {
        auto it = orphans_.find(KindOf(path));
        if (it == orphans_.end()) return;
        const auto& list = it->second;
        // The first entry at least as large as the new file. Entries below it are strictly
        // smaller, so neither subtraction in the loop can wrap.
        auto at = std::lower_bound(list.begin(), list.end(), std::make_pair(size, size_t{0}));
        auto lo = at, hi = at;
        // Walks outwards from that place, taking the nearer side each time. For size 100 and old
        // sizes 40, 90, 105 and 250 it takes 105, then 90; 40 is under half and closes the low
        // side, 250 is over double and closes the high side.
        while (pOut->size() < kMaxCandidates && (lo != list.begin() || hi != list.end())) {
            // On equal distance the smaller file is taken, which keeps the order fixed.
            bool takeLow = hi == list.end() || (lo != list.begin() && size - std::prev(lo)->first <= hi->first - size);
            const auto& pick = takeLow ? *--lo : *hi++;
            if (pick.first > 2 * size || 2 * pick.first < size) {
                if (takeLow) lo = list.begin();   // all further ones on that side are farther still
                else hi = list.end();
                continue;
            }
            pOut->push_back(pick.second);
        }
    }

    // The maps below hold indexes into this vector, so it must not be reordered or shortened once
    // they are filled.
    std::vector<OldFile> files_;
    std::unordered_map<std::string, std::vector<std::pair<uint64_t, size_t>>> orphans_;
    std::unordered_multimap<uint64_t, size_t> byHash_;
    std::unordered_map<std::string, size_t> byPath_;
    std::unordered_multimap<std::string, size_t> byVersionless_, byName_, byVersionlessName_;
};

// One piece of a new file's content.
struct Piece {
    // A literal piece carries no bytes: the writer copies them from the new tar by start and
    // length.
    enum Kind { kLiteral, kPatch, kView } kind = kLiteral;
    uint64_t start = 0, length = 0;   // within the new file
    // Index of the base in OldFiles, for kPatch and for a view with viewBase.
    size_t old = 0;
    // Counted from the start of the old file, not of the old tar.
    uint64_t baseOffset = 0;
    uint32_t baseLength = 0;
    std::string frame;
    // kView: the whole file as its inflated view, patched against the old
    // file's view (viewBase) or sent whole.
    bool viewBase = false;
    std::vector<DELTA_VIEW_REGION> oldRegions, newRegions;
    // Size of the new view, while length stays the size of the file that the view turns back into.
    uint64_t viewBytes = 0;
    struct Part {
        bool patch = false;
        uint64_t offset = 0;   // of the base's view
        uint32_t length = 0, out = 0;
        std::string bytes;     // the frame, or the view's literal bytes
    };
    // In view order: one literal part for a view sent whole, else one patch per Segment, which
    // together cover the view without gaps.
    std::vector<Part> parts;
};

// A part of a new file (or view) of newSize bytes and the part of the old
// one, of oldSize bytes, that it is patched against: all of both when they
// fit in one patch, else segments against the largest window around the
// same relative place.
struct Segment {
    uint64_t start = 0, length = 0, baseOffset = 0;
    uint32_t baseLength = 0;
};

// Picks the part of the old file to patch against. An old file within DELTA_MAX_PATCH_BASE is used
// whole; a larger one gives a window of exactly that size. newSize must not be 0 when the old file
// is larger than the window, as it is a divisor.
std::pair<uint64_t, uint32_t> WindowIn(uint64_t oldSize, uint64_t start, uint64_t length, uint64_t newSize) {
    if (oldSize <= DELTA_MAX_PATCH_BASE) return {0, static_cast<uint32_t>(oldSize)};
    const uint64_t window = DELTA_MAX_PATCH_BASE;
    // Scales the middle of the new part to the old size: a segment from 16 to 32 MiB of a 100 MiB
    // file has its middle at 24 MiB, which is 48 MiB in an old file of 200 MiB. The product of two
    // file sizes may exceed 64 bits, hence the wider type.
    unsigned __int128 center = static_cast<unsigned __int128>(start + length / 2) * oldSize / newSize;
    uint64_t off = center > window / 2 ? static_cast<uint64_t>(center - window / 2) : 0;
    // Near the end the window is moved back to stay inside the old file at full size; the line
    // above clamps it at the start.
    off = std::min(off, oldSize - window);
    return {off, static_cast<uint32_t>(window)};
}

std::vector<Segment> Segments(uint64_t newSize, uint64_t oldSize) {
    std::vector<Segment> out;
    // A newSize of 0 makes the step 0 too, but the loop then does not run and the result is empty.
    uint64_t step = newSize <= DELTA_MAX_PATCH_OUT ? newSize : kSegment;
    for (uint64_t at = 0; at < newSize; at += step) {
        uint64_t len = std::min(step, newSize - at);
        auto [off, baseLen] = WindowIn(oldSize, at, len, newSize);
        out.push_back({at, len, off, baseLen});
    }
    return out;
}

// What becomes of a new member's content.
struct MemberPlan {
    // kNone stays for empty members and for those that are not regular files; they have no content
    // to plan, and whatever they hold goes out as literal bytes.
    enum Kind { kNone, kLiteral, kSame, kJobs } kind = kNone;
    size_t old = 0;                 // kSame
    // The jobs of one member are consecutive in jobs_, in the order of their place in the file.
    size_t firstJob = 0, jobs = 0;  // kJobs
};

struct Job {
    size_t member = 0;
    uint64_t start = 0, length = 0;    // the part of the file (all of it for a whole job)
    bool whole = true;
    // Unused when whole is set: RunJob() then looks up the candidates itself, on a worker thread.
    size_t old = 0;                    // a segment's old file
};

// Holds the plan and the state shared by the workers and the writing thread. It keeps references
// to the new index and the options and does not own the descriptors, so all of them must outlive
// it.
class Encoder {
public:
    Encoder(int oldFd, int newFd, const TarIndex& newIndex, const DeltaEncodeOptions& o, unsigned threads)
        : oldFd_(oldFd), newFd_(newFd), newIndex_(newIndex), o_(o), threads_(threads) {}

    // Must be built before Decide(), and is only read after that, by several threads at once.
    OldFiles old;

    // Fills plans_ and jobs_, reading the new tar only for the hashes. Jobs are appended in member
    // order, which lets the writer consume them by rising index.
    void Decide() {
        const auto& members = newIndex_.members;
        std::vector<size_t> regular;
        for (size_t i = 0; i < members.size(); i++)
            if (members[i].regular && members[i].size > 0) regular.push_back(i);
        std::vector<DeltaBaseDigest> hashes(members.size());
        ParallelFor(regular.size(), threads_, [&](size_t k) {
            const TarIndexEntry& m = members[regular[k]];
            hashes[regular[k]] = HashRange(newFd_, m.data, m.size);
        });
        plans_.resize(members.size());
        for (size_t i : regular) {
            const TarIndexEntry& m = members[i];
            MemberPlan& p = plans_[i];
            // Equal content settles the matter at once: a copy command beats any patch, so such
            // files never become jobs.
            if (std::optional<size_t> same = old.SameContent(m.path, m.size, hashes[i])) {
                p.kind = MemberPlan::kSame;
                p.old = *same;
                continue;
            }
            if (m.size <= kWhole) {
                p = {MemberPlan::kJobs, 0, jobs_.size(), 1};
                jobs_.push_back({i, 0, m.size, true, 0});
                continue;
            }
            // Here the old file is chosen by rank alone, since measuring every candidate over a
            // file this large would cost too much; all segments share the first one.
            std::vector<size_t> candidates = old.Candidates(m.path, m.size);
            if (candidates.empty()) {
                p.kind = MemberPlan::kLiteral;
                continue;
            }
            p = {MemberPlan::kJobs, 0, jobs_.size(), 0};
            // A file above kWhole is cut at multiples of kSegment, the last part taking the rest:
            // 100 MiB would give six jobs of 16 MiB and one of 4 MiB.
            for (uint64_t s = 0; s < m.size; s += kSegment, p.jobs++)
                jobs_.push_back({i, s, std::min<uint64_t>(kSegment, m.size - s), false, candidates[0]});
        }
    }

    // Runs the workers while the calling thread writes. Whichever side fails, all threads are
    // joined before the exception leaves.
    DeltaEncodeStats Write(uint64_t newSize, const AuthDigest& newHash, int outFd) {
        // Sized before any worker starts and not resized later, so references into it stay valid
        // while other jobs are stored.
        results_.resize(jobs_.size());
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads_; t++) pool.emplace_back([this] { Work(); });
        DeltaEncodeStats stats;
        try {
            stats = Encode(newSize, newHash, outFd);
        } catch (...) {
            // Workers may be asleep waiting for room in the window; without this wake-up the joins
            // would never return.
            Stop();
            for (std::thread& t : pool) t.join();
            throw;
        }
        Stop();
        for (std::thread& t : pool) t.join();
        if (error_) std::rethrow_exception(error_);
        return stats;
    }

private:
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        cv_.notify_all();
    }

    void Work() {
        // Each worker keeps its own compressor and buffers and reuses them from job to job, so
        // nothing here needs the lock.
        DeltaPatchCompressor pc(o_.level);
        std::vector<uint8_t> content, base;
        for (;;) {
            size_t j;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // A worker sleeps while the window is full. The job the writer waits for is always
                // inside the window, as consumed_ is that job's index and the window is at least 8
                // wide, so the two sides cannot block each other.
                cv_.wait(lock, [&] { return stop_ || nextJob_ >= jobs_.size() || nextJob_ < consumed_ + ahead(); });
                if (stop_ || nextJob_ >= jobs_.size()) return;
                j = nextJob_++;
            }
            std::vector<Piece> pieces;
            try {
                pieces = RunJob(jobs_[j], pc, content, base);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) error_ = std::current_exception();
                // Ends the other workers after their current job; the notification also wakes the
                // writer, which finds error_ set and throws.
                stop_ = true;
                cv_.notify_all();
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            results_[j] = std::move(pieces);
            // Workers and the writer wait on the same condition variable for different things, so
            // waking just one could pick the wrong thread.
            cv_.notify_all();
        }
    }

    size_t ahead() const { return kJobsAheadPerThread * threads_; }

    // The pieces of one job.
    std::vector<Piece> RunJob(const Job& job, DeltaPatchCompressor& pc, std::vector<uint8_t>& content,
                              std::vector<uint8_t>& base) {
        const TarIndexEntry& m = newIndex_.members[job.member];
        Piece literal;
        literal.start = job.start;
        literal.length = job.length;
        if (job.length < kMinPatch) return {literal};
        std::vector<size_t> candidates;
        if (job.whole) candidates = old.Candidates(m.path, m.size);
        else candidates = {job.old};
        content.resize(static_cast<size_t>(job.length));
        ReadRange(newFd_, content.data(), content.size(), m.data + job.start);
        // Reads the candidate's window into the shared base buffer and compresses the part against
        // it. The winner is read again for the final patch, because a later candidate has
        // overwritten the buffer.
        auto frameFor = [&](size_t c, int level, Piece* pPiece) {
            auto [off, len] = WindowIn(old.At(c).size, job.start, job.length, m.size);
            base.resize(len);
            ReadRange(oldFd_, base.data(), len, old.At(c).offset + off);
            pPiece->old = c;
            pPiece->baseOffset = off;
            pPiece->baseLength = len;
            if (!pc.Compress(base.data(), len, content.data(), content.size(), &pPiece->frame, level))
                throw ToolError(kExitFailed, "zstd cannot patch " + m.path);
        };
        // Every way measured at the probe level; what is sent whole counts
        // for less, as the stream compresses it with its neighbours.
        enum Choice { kSendWhole, kPatchFile, kSendView, kPatchView } choice = kSendWhole;
        // The mark to beat. If the part compresses alone to 10000 bytes, best starts at 8000, and
        // a frame of 7974 bytes wins (7999 with its cost) while one of 7975 does not.
        double best = kPatchGain * static_cast<double>(Alone(pc, content.data(), content.size(), m.path));
        size_t bestOld = 0;
        for (size_t c : candidates) {
            Piece probe;
            frameFor(c, kProbeLevel, &probe);
            // Strictly less, so on a tie the earlier, likelier candidate stays.
            if (static_cast<double>(probe.frame.size() + kPieceCost) < best) {
                best = static_cast<double>(probe.frame.size() + kPieceCost);
                choice = kPatchFile;
                bestOld = c;
            }
        }
        // The file as its inflated view, when zlib gives its streams back.
        std::vector<DeflateStream> newStreams, oldStreams;
        std::string newView, oldView;
        size_t viewOld = 0;
        // A view stands for a complete file, so segments of a large file are not searched for
        // streams.
        if (job.whole) newStreams = FindDeflateStreams(content.data(), content.size(), true);
        if (!newStreams.empty()) newView = InflatedView(content.data(), content.size(), newStreams);
        if (!newView.empty() && newView.size() <= kMaxView) {
            // The new streams' regions are a cost of both kinds of view; the old streams' are
            // added further down, for the patched view only.
            const double regions = static_cast<double>(kRegionCost * newStreams.size());
            double whole = kPatchGain * static_cast<double>(Alone(pc, U8(newView), newView.size(), m.path)) + regions;
            if (whole < best) {
                best = whole;
                choice = kSendView;
            }
            // Against the old file's view: the best file candidate's, else
            // the first one.
            if (!candidates.empty()) {
                viewOld = choice == kPatchFile ? bestOld : candidates[0];
                const OldFile& f = old.At(viewOld);
                // A larger old file is not loaded, and oldView stays empty, which rules out the
                // patched view below.
                if (f.size <= kMaxView) {
                    std::vector<uint8_t> oldBytes(static_cast<size_t>(f.size));
                    ReadRange(oldFd_, oldBytes.data(), oldBytes.size(), f.offset);
                    // Old streams are not tested for reproduction: the old view is only a base to
                    // patch against and is never deflated again.
                    oldStreams = FindDeflateStreams(oldBytes.data(), oldBytes.size(), false);
                    oldView = InflatedView(oldBytes.data(), oldBytes.size(), oldStreams);
                }
                if (!oldView.empty() && oldView.size() <= kMaxView) {
                    double patched = regions + static_cast<double>(kRegionCost * oldStreams.size());
                    // The estimate adds up the frames of all segments. The final pass calls
                    // Segments() with the same sizes and so gets the same cuts.
                    for (const Segment& sg : Segments(newView.size(), oldView.size())) {
                        std::string frame;
                        if (!pc.Compress(U8(oldView) + sg.baseOffset, sg.baseLength, U8(newView) + sg.start,
                                         static_cast<size_t>(sg.length), &frame, kProbeLevel))
                            throw ToolError(kExitFailed, "zstd cannot patch " + m.path);
                        patched += static_cast<double>(frame.size() + kPieceCost);
                    }
                    if (patched < best) {
                        best = patched;
                        choice = kPatchView;
                    }
                }
            }
        }
        switch (choice) {
        case kSendWhole:
            return {literal};
        case kPatchFile: {
            Piece patch;
            patch.kind = Piece::kPatch;
            patch.start = job.start;
            patch.length = job.length;
            frameFor(bestOld, o_.level, &patch);
            return {patch};
        }
        case kSendView:
        case kPatchView: {
            Piece view;
            view.kind = Piece::kView;
            view.start = 0;
            view.length = job.length;
            view.viewBytes = newView.size();
            view.newRegions = NewRegions(newStreams);
            if (choice == kSendView) {
                // The view's bytes travel inside the piece, unlike a literal piece's, because they
                // are not in the new tar to be read later.
                view.parts.push_back({false, 0, 0, 0, std::move(newView)});
                return {std::move(view)};
            }
            view.viewBase = true;
            view.old = viewOld;
            // The regions must describe the very view that the parts below are compressed against,
            // so both come from oldStreams.
            view.oldRegions = OldRegions(oldStreams);
            for (const Segment& sg : Segments(newView.size(), oldView.size())) {
                Piece::Part part{true, sg.baseOffset, sg.baseLength, static_cast<uint32_t>(sg.length), {}};
                if (!pc.Compress(U8(oldView) + sg.baseOffset, sg.baseLength, U8(newView) + sg.start,
                                 static_cast<size_t>(sg.length), &part.bytes, o_.level))
                    throw ToolError(kExitFailed, "zstd cannot patch " + m.path);
                view.parts.push_back(std::move(part));
            }
            return {std::move(view)};
        }
        }
        return {literal};
    }

    // Size of the data compressed without a base at the probe level; the compressed bytes
    // themselves are not kept.
    static size_t Alone(DeltaPatchCompressor& pc, const uint8_t* p, size_t n, const std::string& path) {
        size_t alone = 0;
        if (!pc.CompressAlone(p, n, kProbeLevel, &alone)) throw ToolError(kExitFailed, "zstd cannot compress " + path);
        return alone;
    }

    // Blocks until job j is done and moves the window up to it. Must be called with rising j; the
    // reference it returns holds until Release(j).
    const std::vector<Piece>& WaitFor(size_t j) {
        std::unique_lock<std::mutex> lock(mutex_);
        consumed_ = j;
        cv_.notify_all();
        cv_.wait(lock, [&] { return results_[j].has_value() || error_ != nullptr; });
        if (error_) std::rethrow_exception(error_);
        return *results_[j];
    }

    // Frees the frames as soon as they are written, so memory follows the window and not the size
    // of the tar.
    void Release(size_t j) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[j].reset();
    }

    // The literal run that waits for its bytes, from the new tar.
    void Literal(uint64_t offset, uint64_t length) {
        // Every byte of the new tar must be accounted for once and in order. A gap or an overlap
        // between members or pieces shows here as an offset other than pos_.
        if (offset != pos_) throw ToolError(kExitFailed, "internal error: the delta skips bytes of the tar");
        pos_ += length;
        if (length == 0) return;
        // Neighbouring calls join into one run: a member's padding, the next header and small
        // literal files become a single command. The run ends at pos_, because other commands
        // flush it before they move pos_.
        if (litLength_ == 0) litStart_ = offset;
        litLength_ += length;
    }

    // Has to run before any command that is not literal, or the pending bytes would land behind it
    // in the stream.
    void Flush(DeltaWriter& w) {
        if (litLength_ == 0) return;
        // The length is announced first; the bytes that follow must add up to exactly that.
        if (!w.Literal(litLength_)) throw ToolError(kExitFailed, w.Error());
        std::vector<uint8_t> buf(kChunk);
        for (uint64_t at = 0; at < litLength_;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(litLength_ - at, buf.size()));
            ReadRange(newFd_, buf.data(), n, litStart_ + at);
            if (!w.Bytes(buf.data(), n)) throw ToolError(kExitFailed, w.Error());
            at += n;
        }
        litLength_ = 0;
        CheckInterrupted();
    }

    void WriteView(DeltaWriter& w, const Piece& piece) {
        // The base is registered with the writer before the command that refers to it.
        uint32_t base = piece.viewBase ? BaseIndex(w, piece.old) : DELTA_NO_BASE;
        if (!w.View(base, piece.oldRegions, piece.newRegions, piece.viewBytes, piece.length))
            throw ToolError(kExitFailed, w.Error());
        for (const Piece::Part& part : piece.parts) {
            bool ok = part.patch ? w.ViewPatch(part.offset, part.length, part.out, part.bytes)
                                 : w.Literal(part.bytes.size()) && w.Bytes(part.bytes.data(), part.bytes.size());
            if (!ok) throw ToolError(kExitFailed, w.Error());
        }
        CheckInterrupted();
    }

    // Bases are registered when first needed here, so old files that no command uses are not
    // listed by this code.
    uint32_t BaseIndex(DeltaWriter& w, size_t oldIndex) {
        const OldFile& f = old.At(oldIndex);
        return w.Base({f.path, f.size, f.hash});
    }

    // Walks the new tar in order on the calling thread, the only one that touches the writer, pos_
    // and the literal run.
    DeltaEncodeStats Encode(uint64_t newSize, const AuthDigest& newHash, int outFd) {
        DeltaWriter w(o_.workDir, o_.level);
        if (!w.Open()) throw ToolError(kExitFailed, w.Error());
        DeltaEncodeStats stats;
        const auto& members = newIndex_.members;
        for (size_t i = 0; i < members.size(); i++) {
            const TarIndexEntry& m = members[i];
            const MemberPlan& p = plans_[i];
            Literal(m.header, m.data - m.header);
            // Without planned content the rest of the member starts at its data, so the call after
            // the switch sends whatever it holds along with the padding.
            uint64_t contentEnd = m.data + (p.kind == MemberPlan::kNone ? 0 : m.size);
            switch (p.kind) {
            case MemberPlan::kNone:
                break;
            case MemberPlan::kLiteral:
                Literal(m.data, m.size);
                stats.literalFiles++;
                stats.literalBytes += m.size;
                break;
            case MemberPlan::kSame:
                Flush(w);
                // The old file's size equals m.size, as SameContent() checked, so the position
                // moves by the same amount.
                pos_ += m.size;
                if (!w.Same(BaseIndex(w, p.old))) throw ToolError(kExitFailed, w.Error());
                stats.sameFiles++;
                stats.sameBytes += m.size;
                break;
            case MemberPlan::kJobs: {
                // A member of several segments counts as one file: patched if at least one piece
                // had an old base, else literal. Its bytes are still split piece by piece.
                bool patched = false;
                for (size_t j = p.firstJob; j < p.firstJob + p.jobs; j++) {
                    for (const Piece& piece : WaitFor(j)) {
                        if (piece.kind == Piece::kLiteral) {
                            Literal(m.data + piece.start, piece.length);
                            stats.literalBytes += piece.length;
                            continue;
                        }
                        if (piece.kind == Piece::kView) {
                            Flush(w);
                            // Moves by the file's size, not the view's, since the view is turned
                            // back into the file's bytes.
                            pos_ += piece.length;
                            WriteView(w, piece);
                            (piece.viewBase ? stats.patchedBytes : stats.literalBytes) += piece.length;
                            patched = patched || piece.viewBase;
                            stats.viewedFiles++;
                            continue;
                        }
                        Flush(w);
                        pos_ += piece.length;
                        if (!w.Patch(BaseIndex(w, piece.old), piece.baseOffset, piece.baseLength,
                                     static_cast<uint32_t>(piece.length), piece.frame))
                            throw ToolError(kExitFailed, w.Error());
                        stats.patchedBytes += piece.length;
                        patched = true;
                    }
                    Release(j);
                }
                (patched ? stats.patchedFiles : stats.literalFiles)++;
                break;
            }
            }
            // The padding up to the next block: content of 700 bytes at offset 512 ends at 1212,
            // so with 512-byte blocks 324 bytes follow up to 1536.
            Literal(contentEnd, TarPaddedEnd(m) - contentEnd);
        }
        // The tail behind the last member. Afterwards pos_ equals newSize, so the whole tar is
        // covered; the flush below sends the last run before the writer finishes.
        Literal(newIndex_.end, newSize - newIndex_.end);
        Flush(w);
        DELTA_HEADER h;
        h.baseMajor = o_.baseMajor;
        h.baseMinor = o_.baseMinor;
        h.baseBuild = o_.baseBuild;
        h.targetSize = newSize;
        h.targetHash = newHash;
        if (!w.Finish(h, outFd)) throw ToolError(kExitFailed, w.Error());
        stats.baseFiles = w.Bases().size();
        stats.patchSection = w.PatchBytes();
        stats.streamBytes = w.StreamBytes();
        return stats;
    }

    int oldFd_, newFd_;
    const TarIndex& newIndex_;
    const DeltaEncodeOptions& o_;
    unsigned threads_;
    // Set by Decide() and only read after that, like jobs_, so the workers use them without the
    // lock.
    std::vector<MemberPlan> plans_;
    std::vector<Job> jobs_;
    std::vector<std::optional<std::vector<Piece>>> results_;
    // Guards results_, nextJob_, consumed_, stop_ and error_ while the workers run.
    std::mutex mutex_;
    std::condition_variable cv_;
    // The next job to hand out, and the job the writer is at; their distance is what the window
    // limits.
    size_t nextJob_ = 0, consumed_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
    // Progress within the new tar and the literal run not yet written, used by the writing thread
    // alone.
    uint64_t pos_ = 0, litStart_ = 0, litLength_ = 0;
};

void Phase(const DeltaEncodeOptions& o, const char* what) {
    if (o.progress) fprintf(stderr, "naos-patch delta: %s\n", what);
}

}  // namespace

DeltaEncodeStats EncodeDelta(int oldFd, const TarIndex& oldIndex, int newFd, const TarIndex& newIndex, uint64_t newSize,
                             const AuthDigest& newHash, int outFd, const DeltaEncodeOptions& options) {
    unsigned threads = options.threads;
    // sysconf gives -1 when it cannot tell, which the clamp turns into one thread. A count given
    // in the options is used as it is.
    if (threads == 0) threads = static_cast<unsigned>(std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 1, 8));
    Encoder e(oldFd, newFd, newIndex, options, threads);
    Phase(options, "hashing the old files");
    e.old.Build(oldFd, oldIndex, newIndex, threads);
    Phase(options, "hashing the new files");
    e.Decide();
    Phase(options, "measuring and writing the delta");
    DeltaEncodeStats stats = e.Write(newSize, newHash, outFd);
    struct stat st {};
    // Measured on the finished file; if fstat fails, the count stays 0 and the delta still stands.
    if (fstat(outFd, &st) == 0) stats.deltaBytes = static_cast<uint64_t>(st.st_size);
    return stats;
}

}  // namespace naospatch
