// delta/delta_view: a file given as its inflated view (the 'V' command of
// delta/delta_format.h). The old side reads any range of an installed
// file's view, inflating its regions as far as the range needs; the new
// side turns view bytes back into file bytes, deflating each region again
// with zlib at its level and memory level and checking that it gives
// exactly the stated compressed bytes. Both in fixed memory (a zlib stream
// each, buffers of a few dozen KiB; the new side's regions of at most
// DELTA_QUEUED_REGION are deflated on a second thread while the next bytes
// are decoded, DELTA_QUEUE_BYTES at most waiting).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

#include "delta/delta_apply.h"
#include "delta/delta_format.h"

struct z_stream_s;

inline constexpr size_t DELTA_QUEUED_REGION = 8u << 20;
inline constexpr size_t DELTA_QUEUE_BYTES = 16u << 20;

class DeltaOldView {
public:
    DeltaOldView();
    ~DeltaOldView();
    DeltaOldView(const DeltaOldView&) = delete;
    DeltaOldView& operator=(const DeltaOldView&) = delete;

    // The view of the file open on fd (fileSize bytes) with these regions
    // (sorted, apart, inside the file). false with a reason otherwise.
    [[nodiscard]] bool Begin(int fd, uint64_t fileSize, std::vector<DELTA_VIEW_REGION> regions, std::string* pReason);
    uint64_t Size() const { return size_; }
    // The view's bytes [offset, offset+length) into pBuf (inside the view).
    [[nodiscard]] bool Fill(uint64_t offset, uint8_t* pBuf, size_t length, std::string* pReason);

private:
    struct Piece {
        uint64_t view = 0;   // where it starts in the view
        uint64_t file = 0;   // where it starts in the file
        uint64_t viewBytes = 0;
        uint32_t compressed = 0;   // 0: plain bytes of the file
    };
    bool Inflate(const Piece& p, uint64_t from, uint8_t* pBuf, size_t length, std::string* pReason);

    int fd_ = -1;
    uint64_t size_ = 0;
    std::vector<Piece> pieces_;
    z_stream_s* z_ = nullptr;
    std::vector<uint8_t> in_, out_;
};

class DeltaNewView {
public:
    DeltaNewView();
    ~DeltaNewView();
    DeltaNewView(const DeltaNewView&) = delete;
    DeltaNewView& operator=(const DeltaNewView&) = delete;

    // A view of viewBytes that gives fileBytes into out, with these regions
    // (sorted by view offset, apart, inside the view; level and memory
    // level 1..9). false with a reason otherwise.
    [[nodiscard]] bool Begin(std::vector<DELTA_VIEW_REGION> regions, uint64_t viewBytes, uint64_t fileBytes,
                             DeltaOutput* out, std::string* pReason);
    [[nodiscard]] bool Put(const uint8_t* pData, size_t cbData, std::string* pReason);
    // After the view's last byte: every region ended with its compressed
    // bytes, all of them given on.
    [[nodiscard]] bool Finish(std::string* pReason);
    bool Active() const { return out_ != nullptr; }
    uint64_t ViewLeft() const { return viewBytes_ - at_; }

private:
    // What waits to be given on, in order: bytes as they are, or a region's
    // plain bytes that a second thread deflates while the next ones come.
    struct Item {
        bool region = false;
        bool ready = false;     // a region's plain bytes are all there
        bool taken = false;     // the second thread deflates it
        bool done = false;      // deflated (or failed: why)
        int level = 0, memLevel = 0;
        uint32_t compressed = 0;
        uint64_t plainBytes = 0;
        std::string bytes;
        std::string why;
    };

    bool StartRegions(std::string* pReason);
    bool Deflate(const uint8_t* pData, size_t cbData, bool finish, std::string* pReason);
    bool Emit(const uint8_t* pData, size_t cbData, std::string* pReason);
    // Gives on what is done at the front; with all, waits for everything.
    bool Drain(bool all, std::string* pReason);
    void Work();
    static bool DeflateItem(Item& item);

    DeltaOutput* out_ = nullptr;
    std::vector<DELTA_VIEW_REGION> regions_;
    size_t next_ = 0;          // the region at or after the view position
    bool inRegion_ = false, queuedRegion_ = false;
    uint64_t at_ = 0, viewBytes_ = 0;
    uint64_t plainLeft_ = 0, compressedLeft_ = 0;
    z_stream_s* z_ = nullptr;
    int level_ = 0, memLevel_ = 0;
    std::vector<uint8_t> buf_;

    std::deque<Item> queue_;
    size_t held_ = 0;          // bytes of the queue
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread worker_;
    bool stop_ = false, noWorker_ = false;
};

// The file bytes that a view of viewBytes with these regions gives, or
// false when they do not add up (overflow, regions outside the view).
[[nodiscard]] bool DeltaViewFileBytes(const std::vector<DELTA_VIEW_REGION>& regions, uint64_t viewBytes,
                                      uint64_t* pFileBytes);
