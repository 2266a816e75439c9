/*
 * Presents a file with its deflate streams inflated, and turns such a view back into the file. The
 * old view maps a base file into raw and inflated pieces, and Fill serves a range by reading or
 * inflating on demand. The new view takes its bytes in order through Put: those between regions
 * pass through, small regions are queued for a worker thread to deflate, and large ones are
 * deflated on the calling thread. Output keeps its order because bytes go straight out only while
 * the queue, guarded by mutex_, is empty, and otherwise leave from its front. Begin comes first,
 * and Finish empties the queue and checks that the view was complete.
 */
#include "delta/delta_view.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "delta/delta_bytes.h"

namespace {
constexpr size_t kChunk = 64 * 1024;

// An errno of 0 is taken as a file that ended early. Call it right after the failed read, before
// anything else changes errno.
std::string ReadError() { return errno ? std::string("reading a base file: ") + strerror(errno) : "a base file ends early"; }
}  // namespace

// Swaps each region's plain size for its compressed one: a view of 1000 bytes with one region of
// 600 plain and 200 compressed gives a file of 1000 - 600 + 200 = 600.
bool DeltaViewFileBytes(const std::vector<DELTA_VIEW_REGION>& regions, uint64_t viewBytes, uint64_t* pFileBytes) {
    uint64_t file = viewBytes, end = 0;
    for (const DELTA_VIEW_REGION& r : regions) {
        // Regions must be in order and not overlap, though they may touch. Plain is compared with
        // the room left after offset, so no sum can wrap.
        if (r.offset < end || r.offset > viewBytes || r.plain > viewBytes - r.offset) return false;
        end = r.offset + r.plain;
        // Stays at or above zero: regions that do not overlap inside the view have at most
        // viewBytes plain bytes together.
        file = file - r.plain;
        if (__builtin_add_overflow(file, r.compressed, &file)) return false;
    }
    *pFileBytes = file;
    return true;
}

DeltaOldView::DeltaOldView() = default;

// z_ is set only while it holds an initialised stream, since Inflate clears it when init fails.
// The descriptor is not closed here.
DeltaOldView::~DeltaOldView() {
    if (z_) {
        inflateEnd(z_);
        delete z_;
    }
}

// Cuts the file into pieces without gaps, in the order of both file and view. A file of 1000 bytes
// with a region at 100, 200 compressed and 500 plain, gives raw bytes at view 0 (100 long), the
// region at view 100 and raw bytes at view 600 (700 long, from file offset 300), so size_ is 1300.
bool DeltaOldView::Begin(int fd, uint64_t fileSize, std::vector<DELTA_VIEW_REGION> regions, std::string* pReason) {
    fd_ = fd;
    pieces_.clear();
    uint64_t file = 0, view = 0;
    for (const DELTA_VIEW_REGION& r : regions) {
        // A compressed size of 0 marks a raw piece in pieces_, so a region may not have it.
        if (r.offset < file || r.compressed == 0 || r.offset > fileSize || r.compressed > fileSize - r.offset ||
            r.plain > DELTA_MAX_VIEW_PLAIN) {
            *pReason = "a region outside its base file";
            return false;
        }
        if (r.offset > file) pieces_.push_back({view, file, r.offset - file, 0});
        view += r.offset - file;
        pieces_.push_back({view, r.offset, r.plain, r.compressed});
        view += r.plain;
        file = r.offset + r.compressed;
    }
    if (fileSize > file) pieces_.push_back({view, file, fileSize - file, 0});
    size_ = view + (fileSize - file);
    return true;
}

bool DeltaOldView::Fill(uint64_t offset, uint8_t* pBuf, size_t length, std::string* pReason) {
    // The first piece that holds offset.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](uint64_t at, const Piece& p) { return at < p.view; });
    // upper_bound finds the first piece that starts after offset; the one before it is the last
    // that starts at or before it.
    if (it != pieces_.begin()) --it;
    for (; length > 0 && it != pieces_.end(); ++it) {
        if (it->viewBytes == 0) continue;
        // With the pieces of the example at Begin, 100 bytes at view 550 take 50 from the region
        // (from is 450), then 50 raw ones at file offset 300 (from is 0).
        uint64_t from = offset - it->view;
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, it->viewBytes - from));
        if (it->compressed == 0) {
            if (!DeltaReadAt(fd_, pBuf, n, it->file + from)) {
                *pReason = ReadError();
                return false;
            }
        } else if (!Inflate(*it, from, pBuf, n, pReason)) {
            return false;
        }
        pBuf += n;
        length -= n;
        offset += n;
    }
    if (length > 0) {
        *pReason = "a range outside its base file's view";
        return false;
    }
    return true;
}

// Plain bytes [from, from+length) of a region, inflated from its start.
bool DeltaOldView::Inflate(const Piece& p, uint64_t from, uint8_t* pBuf, size_t length, std::string* pReason) {
    if (!z_) {
        z_ = new z_stream{};
        // Negative window bits mean raw deflate, without zlib's header and checksum, and a 32 KiB
        // window.
        if (inflateInit2(z_, -15) != Z_OK) {
            delete z_;
            z_ = nullptr;
            *pReason = "no memory to inflate a base file";
            return false;
        }
    } else if (inflateReset(z_) != Z_OK) {
        *pReason = "cannot inflate a base file";
        return false;
    }
    in_.resize(kChunk);
    out_.resize(kChunk);
    uint64_t fileAt = p.file, fileLeft = p.compressed, plainAt = 0;
    const uint64_t until = from + length;
    // Deflate cannot seek, so the bytes before the range are inflated and dropped. A range near
    // the end of a region costs nearly the whole region in time, but only two chunks of memory.
    while (plainAt < until) {
        if (z_->avail_in == 0) {
            if (fileLeft == 0) break;
            size_t n = static_cast<size_t>(std::min<uint64_t>(fileLeft, in_.size()));
            if (!DeltaReadAt(fd_, in_.data(), n, fileAt)) {
                *pReason = ReadError();
                return false;
            }
            fileAt += n;
            fileLeft -= n;
            z_->next_in = in_.data();
            z_->avail_in = static_cast<uInt>(n);
        }
        z_->next_out = out_.data();
        z_->avail_out = static_cast<uInt>(out_.size());
        int ret = inflate(z_, Z_NO_FLUSH);
        size_t got = out_.size() - z_->avail_out;
        // The part of this chunk inside the range.
        uint64_t chunkEnd = plainAt + got;
        if (chunkEnd > from && plainAt < until) {
            // For a chunk holding plain bytes 65536 to 131072 and a range of 10000 bytes from
            // 100000, a is 100000 and b 110000: 10000 bytes go from out_ + 34464 to the start of
            // pBuf.
            uint64_t a = std::max(plainAt, from), b = std::min(chunkEnd, until);
            memcpy(pBuf + (a - from), out_.data() + (a - plainAt), static_cast<size_t>(b - a));
        }
        plainAt = chunkEnd;
        if (ret == Z_STREAM_END) break;
        // Z_BUF_ERROR only says that this call could make no progress; it is not damage in the
        // data.
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            *pReason = "a base file's region does not inflate";
            return false;
        }
        if (ret == Z_BUF_ERROR && z_->avail_in == 0 && fileLeft == 0) break;
    }
    // Stopping once the range is filled can leave input unread, and inflateReset does not clear
    // it. The next call must begin with its own region's bytes.
    z_->avail_in = 0;
    if (plainAt < until) {
        *pReason = "a base file's region inflates to less than it states";
        return false;
    }
    return true;
}

DeltaNewView::DeltaNewView() = default;

DeltaNewView::~DeltaNewView() {
    if (worker_.joinable()) {
        {
            // Set under the lock, or the worker could miss it between looking at stop_ and
            // starting to wait.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    if (z_) {
        deflateEnd(z_);
        delete z_;
    }
}

// Ready for one view after another: the worker and z_ are kept. queue_ is not cleared, so the view
// before must have been drained to its end.
bool DeltaNewView::Begin(std::vector<DELTA_VIEW_REGION> regions, uint64_t viewBytes, uint64_t fileBytes,
                         DeltaOutput* out, std::string* pReason) {
    uint64_t file = 0;
    for (const DELTA_VIEW_REGION& r : regions)
        if (r.level < 1 || r.level > 9 || r.memLevel < 1 || r.memLevel > 9 || r.compressed == 0 ||
            r.plain > DELTA_MAX_VIEW_PLAIN) {
            *pReason = "a region that cannot be deflated again";
            return false;
        }
    if (!DeltaViewFileBytes(regions, viewBytes, &file) || file != fileBytes) {
        *pReason = "a view whose regions do not add up to its file";
        return false;
    }
    regions_ = std::move(regions);
    viewBytes_ = viewBytes;
    next_ = 0;
    at_ = 0;
    inRegion_ = false;
    out_ = out;
    buf_.resize(kChunk);
    // A region may lie at view offset 0, so it is started before the first Put.
    return StartRegions(pReason);
}

// Starts the region at the view position (and ends it at once when it has
// no plain bytes, then the next one at the same place). A small region is
// queued for the second thread; a large one is deflated here, in order,
// once the queue is empty.
bool DeltaNewView::StartRegions(std::string* pReason) {
    while (!inRegion_ && next_ < regions_.size() && regions_[next_].offset == at_) {
        const DELTA_VIEW_REGION& r = regions_[next_];
        inRegion_ = true;
        plainLeft_ = r.plain;
        compressedLeft_ = r.compressed;
        // Started with the first region, so a view without regions needs no thread. If the system
        // gives none, noWorker_ sends every region down the path for large ones.
        if (!noWorker_ && !worker_.joinable()) {
            try {
                worker_ = std::thread([this] { Work(); });
            } catch (const std::system_error&) {
                noWorker_ = true;
            }
        }
        queuedRegion_ = !noWorker_ && r.plain <= DELTA_QUEUED_REGION;
        if (queuedRegion_) {
            std::lock_guard<std::mutex> lock(mutex_);
            Item item;
            item.region = true;
            item.level = r.level;
            item.memLevel = r.memLevel;
            item.compressed = r.compressed;
            item.bytes.reserve(r.plain);
            // ready tells the worker that all plain bytes are in. For an empty region no Put will
            // come to set it.
            item.ready = r.plain == 0;
            queue_.push_back(std::move(item));
            if (r.plain == 0) {
                inRegion_ = false;
                next_++;
                cv_.notify_all();
            }
            continue;
        }
        // This region's output goes straight to out_, so all that was queued before it has to be
        // written first.
        if (!Drain(true, pReason)) return false;
        // The levels are fixed when a stream is made, so a change needs a new one; equal levels
        // only need a reset.
        if (z_ && (r.level != level_ || r.memLevel != memLevel_)) {
            deflateEnd(z_);
            delete z_;
            z_ = nullptr;
        }
        if (!z_) {
            z_ = new z_stream{};
            if (deflateInit2(z_, r.level, Z_DEFLATED, -15, r.memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
                delete z_;
                z_ = nullptr;
                *pReason = "no memory to deflate";
                return false;
            }
            level_ = r.level;
            memLevel_ = r.memLevel;
        } else if (deflateReset(z_) != Z_OK) {
            *pReason = "cannot deflate";
            return false;
        }
        // Even no plain bytes deflate to a few that end the stream. Finishing now also clears
        // inRegion_, which lets the loop reach the next region.
        if (plainLeft_ == 0 && !Deflate(nullptr, 0, true, pReason)) return false;
    }
    return true;
}

// Feeds plain bytes of a large region to zlib (and ends the region when
// asked), giving on what it gives, never more than the region states.
bool DeltaNewView::Deflate(const uint8_t* pData, size_t cbData, bool finish, std::string* pReason) {
    z_->next_in = const_cast<Bytef*>(pData);
    // Fits uInt: Put passes at most plainLeft_, which Begin has held to DELTA_MAX_VIEW_PLAIN.
    z_->avail_in = static_cast<uInt>(cbData);
    for (;;) {
        z_->next_out = buf_.data();
        z_->avail_out = static_cast<uInt>(buf_.size());
        int ret = deflate(z_, finish ? Z_FINISH : Z_NO_FLUSH);
        if (ret == Z_STREAM_ERROR) {
            *pReason = "deflate failed";
            return false;
        }
        size_t got = buf_.size() - z_->avail_out;
        // Checked before the bytes are passed on, so out_ gets no more than the stated size.
        if (got > compressedLeft_) {
            *pReason = "a region deflates to more than it states";
            return false;
        }
        compressedLeft_ -= got;
        if (got > 0 && !out_->Put(buf_.data(), got, pReason)) return false;
        // When finishing, only the end of the stream stops the loop. Otherwise it stops once the
        // input is used up with room left in buf_; a full buffer may mean that zlib holds more.
        if (finish ? ret == Z_STREAM_END : (z_->avail_in == 0 && z_->avail_out != 0)) break;
    }
    if (finish) {
        if (compressedLeft_ != 0) {
            *pReason = "a region deflates to less than it states";
            return false;
        }
        inRegion_ = false;
        next_++;
    }
    return true;
}

// A queued region on the second thread: its compressed bytes in place of
// its plain ones, exactly as many as it states.
bool DeltaNewView::DeflateItem(Item& item) {
    // A stream of its own, because the calling thread may be using z_ meanwhile.
    z_stream z{};
    if (deflateInit2(&z, item.level, Z_DEFLATED, -15, item.memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        item.why = "no memory to deflate";
        return false;
    }
    // A byte more of room than it states: zlib ends the stream only with
    // room to spare, and a longer stream shows in it.
    std::string out(static_cast<size_t>(item.compressed) + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(item.bytes.data());
    z.avail_in = static_cast<uInt>(item.bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int ret = deflate(&z, Z_FINISH);
    uLong total = z.total_out;
    deflateEnd(&z);
    // With 100 bytes stated there is room for 101: a stream of 100 ends with one to spare, while a
    // longer one either does not end or gives a total of 101.
    if (ret != Z_STREAM_END || total != item.compressed) {
        item.why = ret != Z_STREAM_END || total > item.compressed ? "a region deflates to more than it states"
                                                                   : "a region deflates to less than it states";
        return false;
    }
    out.resize(item.compressed);
    item.bytes = std::move(out);
    return true;
}

void DeltaNewView::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The first region that is complete and not taken. Its bytes move
        // out while it is deflated: only this thread touches them then.
        Item* job = nullptr;
        for (Item& item : queue_)
            if (item.region && item.ready && !item.taken) {
                job = &item;
                break;
            }
        if (!job) {
            // Looked at only when no job is left, so regions already complete are still deflated
            // before the thread ends.
            if (stop_) return;
            cv_.wait(lock);
            continue;
        }
        // Keeps the item from being picked again. It stays in place while the lock is released,
        // since Drain does not remove a region before it is done.
        job->taken = true;
        Item work;
        work.level = job->level;
        work.memLevel = job->memLevel;
        work.compressed = job->compressed;
        work.bytes = std::move(job->bytes);
        work.plainBytes = work.bytes.size();
        lock.unlock();
        bool ok = DeflateItem(work);
        lock.lock();
        // What waits is now the compressed bytes (or nothing, failed).
        size_t plain = static_cast<size_t>(work.plainBytes);
        // held_ counts the bytes waiting in the queue: 100000 plain bytes deflated to 30000 lower
        // it by 70000. The min keeps the unsigned count from wrapping.
        held_ -= std::min(held_, plain);
        if (ok) held_ += work.bytes.size();
        job->bytes = std::move(work.bytes);
        job->why = ok ? std::string() : work.why;
        job->done = true;
        cv_.notify_all();
    }
}

// Takes the bytes between regions. They may not overtake a queued region, so while anything waits
// they join the queue as a plain item, merged with the last one if that is plain too.
bool DeltaNewView::Emit(const uint8_t* pData, size_t cbData, std::string* pReason) {
    if (cbData == 0) return true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_.empty()) {
            if (queue_.back().region) queue_.emplace_back();
            queue_.back().bytes.append(reinterpret_cast<const char*>(pData), cbData);
            held_ += cbData;
            return true;
        }
    }
    // Only the calling thread adds or removes items, so the queue is still empty after the lock is
    // released.
    return out_->Put(pData, cbData, pReason);
}

// Writes finished items from the front. The lock is not held during out_->Put, so the worker can
// go on meanwhile.
bool DeltaNewView::Drain(bool all, std::string* pReason) {
    for (;;) {
        Item front;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (queue_.empty()) return true;
            Item& f = queue_.front();
            if (f.region && !f.done) {
                // The region being filled is waited for only once it is
                // complete, and only when asked to or when too much waits.
                if (!f.ready || (!all && held_ <= DELTA_QUEUE_BYTES)) return true;
                cv_.wait(lock, [&] { return f.done; });
            }
            front = std::move(f);
            queue_.pop_front();
            held_ -= std::min(held_, front.bytes.size());
        }
        // A failure on the worker surfaces here, on the calling thread, when its region reaches
        // the front.
        if (!front.why.empty()) {
            *pReason = front.why;
            return false;
        }
        if (!front.bytes.empty() && !out_->Put(reinterpret_cast<const uint8_t*>(front.bytes.data()), front.bytes.size(), pReason))
            return false;
    }
}

// The bytes may come in pieces of any size: each round takes what belongs to the current region or
// to the stretch before the next one.
bool DeltaNewView::Put(const uint8_t* pData, size_t cbData, std::string* pReason) {
    if (cbData > viewBytes_ - at_) {
        *pReason = "bytes beyond the view";
        return false;
    }
    while (cbData > 0) {
        if (inRegion_) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(cbData, plainLeft_));
            plainLeft_ -= n;
            if (queuedRegion_) {
                std::lock_guard<std::mutex> lock(mutex_);
                // The last item is the region being filled, since nothing is queued behind it
                // before it is complete.
                Item& item = queue_.back();
                item.bytes.append(reinterpret_cast<const char*>(pData), n);
                held_ += n;
                if (plainLeft_ == 0) {
                    item.ready = true;
                    inRegion_ = false;
                    next_++;
                    cv_.notify_all();
                }
            } else if (!Deflate(pData, n, plainLeft_ == 0, pReason)) {
                return false;
            }
            pData += n;
            cbData -= n;
            at_ += n;
        } else {
            uint64_t until = next_ < regions_.size() ? regions_[next_].offset : viewBytes_;
            size_t n = static_cast<size_t>(std::min<uint64_t>(cbData, until - at_));
            if (!Emit(pData, n, pReason)) return false;
            pData += n;
            cbData -= n;
            at_ += n;
        }
        // The position may now be at the start of a region, which must be open before the next
        // byte is taken.
        if (!StartRegions(pReason)) return false;
    }
    // Writes what is ready, and waits for the worker only when more than DELTA_QUEUE_BYTES is
    // held.
    return Drain(false, pReason);
}

bool DeltaNewView::Finish(std::string* pReason) {
    bool drained = Drain(true, pReason);
    out_ = nullptr;
    if (!drained) return false;
    // Drain does not wait for a region still missing plain bytes, since the worker would never
    // take it; such a view is refused here.
    if (at_ != viewBytes_ || inRegion_ || next_ != regions_.size()) {
        *pReason = "a view that ends inside itself";
        return false;
    }
    return true;
}
