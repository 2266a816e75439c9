/*
 * Builds a delta file in two growing sections and joins them at the end. Commands and literal
 * bytes go through one zstd context into stream_, while finished patch frames are appended raw to
 * patches_, so that each patch command carries only its frame's size. Open must succeed first,
 * since it creates both files and the context; Base hands out the indexes that later commands
 * name; Finish closes the stream and puts header and table in front. The separate patch compressor
 * makes frames that the writer takes as opaque bytes. Failures return false, and the writer keeps
 * the first reason.
 */
#include "delta/delta_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <zstd.h>

#include "corelib/fd_io.h"
#include "delta/delta_bytes.h"

namespace {
// The window a patch needs to reach back over its whole prefix.
int WindowLogFor(size_t bytes) {
    // Stops at the first power of two that holds all the bytes, or at the cap: 5000 bytes pass
    // 1024, 2048 and 4096 and end at 8192, so log is 13.
    int log = 10;  // the smallest window zstd takes
    while (log < DELTA_PATCH_WINDOW_LOG && (static_cast<size_t>(1) << log) < bytes) log++;
    return log;
}

bool Set(ZSTD_CCtx* c, ZSTD_cParameter p, int v) { return !ZSTD_isError(ZSTD_CCtx_setParameter(c, p, v)); }

// The file has no name in dir, so nothing has to be unlinked: it vanishes when its descriptor
// closes, also after a failure.
UniqueFd TempIn(const std::string& dir) { return UniqueFd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); }

// Copies bytes [0, n) of in to out.
bool CopyAll(int in, uint64_t n, int out) {
    std::vector<char> buf(1 << 20);
    // Reads by explicit offset, because the descriptor's own position stands at the end after the
    // section was written. The last round takes only what remains, and n of 0 copies nothing and
    // succeeds.
    for (uint64_t at = 0; at < n;) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n - at, buf.size()));
        if (!DeltaReadAt(in, buf.data(), k, at) || WriteAll(out, buf.data(), k) != 0) return false;
        at += k;
    }
    return true;
}
}  // namespace

DeltaPatchCompressor::DeltaPatchCompressor(int level) : level_(level), cctx_(ZSTD_createCCtx()) {}

DeltaPatchCompressor::~DeltaPatchCompressor() { ZSTD_freeCCtx(cctx_); }

// The same base bytes must be given again as prefix when the frame is decompressed. Empty input on
// either side is refused, and level 0 means the constructor's level. pFrame is touched only on
// success.
bool DeltaPatchCompressor::Compress(const uint8_t* pBase, size_t cbBase, const uint8_t* pData, size_t cbData,
                                    std::string* pFrame, int level) {
    if (!cctx_ || cbBase > DELTA_MAX_PATCH_BASE || cbData > DELTA_MAX_PATCH_OUT || cbBase == 0 || cbData == 0)
        return false;
    // Drops parameters as well as the session, since CompressAlone sets another window on the same
    // context.
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
    // The window spans base and data together, so that the last data byte can still refer to the
    // first base byte, as far as the cap allows. refPrefix holds for the next frame only and is
    // therefore repeated on each call.
    if (!Set(cctx_, ZSTD_c_compressionLevel, level ? level : level_) ||
        !Set(cctx_, ZSTD_c_windowLog, WindowLogFor(cbBase + cbData)) ||
        !Set(cctx_, ZSTD_c_enableLongDistanceMatching, 1) || !Set(cctx_, ZSTD_c_contentSizeFlag, 1) ||
        !Set(cctx_, ZSTD_c_checksumFlag, 0) || !Set(cctx_, ZSTD_c_dictIDFlag, 0) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(cctx_, pBase, cbBase)))
        return false;
    // With room for zstd's worst case the one-shot call cannot run out of output space; the buffer
    // is kept between calls.
    scratch_.resize(ZSTD_compressBound(cbData));
    size_t n = ZSTD_compress2(cctx_, scratch_.data(), scratch_.size(), pData, cbData);
    if (ZSTD_isError(n)) return false;
    pFrame->assign(scratch_.data(), n);
    return true;
}

// Makes a real frame and reports its size alone; the frame stays in scratch_ until the next call
// overwrites it. It uses the command stream's window, to keep the estimate near what that stream
// could reach.
bool DeltaPatchCompressor::CompressAlone(const uint8_t* pData, size_t cbData, int level, size_t* pcbOut) {
    if (!cctx_) return false;
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
    if (!Set(cctx_, ZSTD_c_compressionLevel, level) || !Set(cctx_, ZSTD_c_windowLog, DELTA_STREAM_WINDOW_LOG))
        return false;
    scratch_.resize(ZSTD_compressBound(cbData));
    size_t n = ZSTD_compress2(cctx_, scratch_.data(), scratch_.size(), pData, cbData);
    if (ZSTD_isError(n)) return false;
    *pcbOut = n;
    return true;
}

DeltaWriter::DeltaWriter(std::string workDir, int level) : workDir_(std::move(workDir)), level_(level) {}

DeltaWriter::~DeltaWriter() { ZSTD_freeCCtx(cctx_); }

// Keeps the first reason, as later failures are often only its consequence, and returns false so
// that callers can write "return Fail(...)".
bool DeltaWriter::Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
}

bool DeltaWriter::Open() {
    stream_ = TempIn(workDir_);
    patches_ = TempIn(workDir_);
    if (!stream_ || !patches_) return Fail("temporary file in " + workDir_ + ": " + strerror(errno));
    cctx_ = ZSTD_createCCtx();
    if (!cctx_ || !Set(cctx_, ZSTD_c_compressionLevel, level_) ||
        !Set(cctx_, ZSTD_c_windowLog, DELTA_STREAM_WINDOW_LOG) ||
        !Set(cctx_, ZSTD_c_enableLongDistanceMatching, 1) || !Set(cctx_, ZSTD_c_checksumFlag, 0))
        return Fail("the zstd library refuses the stream's parameters");
    return true;
}

uint32_t DeltaWriter::Base(const DELTA_BASE_FILE& file) {
    // The index is the table size before the push, so bases_ and index_ stay in step: two new
    // paths get 0 and 1, and the first path given again gets 0. Only the path decides; the other
    // fields of a repeated file are ignored.
    auto [it, added] = index_.emplace(file.path, static_cast<uint32_t>(bases_.size()));
    if (added) bases_.push_back(file);
    return it->second;
}

// Without end, zstd may hold input back inside the context, so streamBytes_ counts what was
// written so far and is final only after the call with end.
bool DeltaWriter::Stream(const void* pData, size_t cbData, bool end) {
    ZSTD_inBuffer in{pData, cbData, 0};
    out_.resize(ZSTD_CStreamOutSize());
    for (;;) {
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        size_t left = ZSTD_compressStream2(cctx_, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) return Fail(std::string("zstd: ") + ZSTD_getErrorName(left));
        if (out.pos > 0 && WriteAll(stream_.Get(), out_.data(), out.pos) != 0)
            return Fail(std::string("temporary file: ") + strerror(errno));
        streamBytes_ += out.pos;
        // The two modes finish differently: continuing, once all input is consumed; ending, once
        // zstd reports nothing left to flush. Stopping earlier at the end would cut the frame
        // short.
        if (end ? left == 0 : in.pos == in.size) return true;
    }
}

bool DeltaWriter::Literal(uint64_t n) {
    // The previous run must be used up, because its missing bytes would otherwise be filled with
    // this command.
    if (literalLeft_ != 0 || n == 0) return Fail("literal run out of order");
    std::string cmd(1, static_cast<char>(DELTA_CMD_LITERAL));
    DeltaPut64(cmd, n);
    literalLeft_ = n;
    return Stream(cmd.data(), cmd.size(), false);
}

bool DeltaWriter::Bytes(const void* pData, size_t cbData) {
    // A run may come in pieces: after Literal(10), calls with 4 and 6 bytes bring literalLeft_ to
    // 0 and allow the next command, while 4 and then 7 is refused.
    if (cbData > literalLeft_) return Fail("more literal bytes than announced");
    literalLeft_ -= cbData;
    literalBytes_ += cbData;
    return Stream(pData, cbData, false);
}

bool DeltaWriter::Same(uint32_t index) {
    // The base must already be registered through Base, as the command holds nothing but its
    // index.
    if (literalLeft_ != 0 || index >= bases_.size()) return Fail("command out of order");
    std::string cmd(1, static_cast<char>(DELTA_CMD_SAME));
    DeltaPut32(cmd, index);
    return Stream(cmd.data(), cmd.size(), false);
}

bool DeltaWriter::Patch(uint32_t index, uint64_t offset, uint32_t length, uint32_t out, std::string_view frame) {
    if (literalLeft_ != 0 || index >= bases_.size() || frame.size() > UINT32_MAX) return Fail("command out of order");
    std::string cmd(1, static_cast<char>(DELTA_CMD_PATCH));
    DeltaPut32(cmd, index);
    DeltaPut64(cmd, offset);
    DeltaPut32(cmd, length);
    DeltaPut32(cmd, out);
    DeltaPut32(cmd, static_cast<uint32_t>(frame.size()));
    // Frames lie in patches_ in the order of their commands, with no offset stored, so a reader
    // finds each one by adding up the sizes before it.
    if (WriteAll(patches_.Get(), frame.data(), frame.size()) != 0)
        return Fail(std::string("temporary file: ") + strerror(errno));
    patchBytes_ += frame.size();
    return Stream(cmd.data(), cmd.size(), false);
}

bool DeltaWriter::View(uint32_t base, const std::vector<DELTA_VIEW_REGION>& oldRegions,
                       const std::vector<DELTA_VIEW_REGION>& newRegions, uint64_t viewBytes, uint64_t fileBytes) {
    // DELTA_NO_BASE passes the check although it is no index: such a view has no old file behind
    // it.
    if (literalLeft_ != 0 || (base != DELTA_NO_BASE && base >= bases_.size())) return Fail("command out of order");
    std::string cmd(1, static_cast<char>(DELTA_CMD_VIEW));
    DeltaPut32(cmd, base);
    DeltaPut32(cmd, static_cast<uint32_t>(oldRegions.size()));
    // The field order differs between the lists: old regions store compressed before plain, new
    // ones plain before compressed, followed by the level and memory level needed to deflate them
    // again. A reader must follow both orders.
    for (const DELTA_VIEW_REGION& r : oldRegions) {
        DeltaPut64(cmd, r.offset);
        DeltaPut32(cmd, r.compressed);
        DeltaPut32(cmd, r.plain);
    }
    DeltaPut32(cmd, static_cast<uint32_t>(newRegions.size()));
    for (const DELTA_VIEW_REGION& r : newRegions) {
        DeltaPut64(cmd, r.offset);
        DeltaPut32(cmd, r.plain);
        DeltaPut32(cmd, r.compressed);
        cmd += static_cast<char>(r.level);
        cmd += static_cast<char>(r.memLevel);
    }
    DeltaPut64(cmd, viewBytes);
    DeltaPut64(cmd, fileBytes);
    return Stream(cmd.data(), cmd.size(), false);
}

// Carries no base index, since the preceding View command named the base; offset and length count
// in that base's inflated view, not in its file bytes.
bool DeltaWriter::ViewPatch(uint64_t offset, uint32_t length, uint32_t out, std::string_view frame) {
    if (literalLeft_ != 0 || frame.size() > UINT32_MAX) return Fail("command out of order");
    std::string cmd(1, static_cast<char>(DELTA_CMD_VIEW_PATCH));
    DeltaPut64(cmd, offset);
    DeltaPut32(cmd, length);
    DeltaPut32(cmd, out);
    DeltaPut32(cmd, static_cast<uint32_t>(frame.size()));
    if (WriteAll(patches_.Get(), frame.data(), frame.size()) != 0)
        return Fail(std::string("temporary file: ") + strerror(errno));
    patchBytes_ += frame.size();
    return Stream(cmd.data(), cmd.size(), false);
}

bool DeltaWriter::Finish(DELTA_HEADER header, int outFd) {
    if (literalLeft_ != 0) return Fail("literal run cut short");
    const char end = static_cast<char>(DELTA_CMD_END);
    // The end command travels in the last zstd call, which closes the frame. streamBytes_ must not
    // be copied into the header before this.
    if (!Stream(&end, 1, true)) return false;
    header.bases = bases_;
    header.streamBytes = streamBytes_;
    header.patchBytes = patchBytes_;
    std::string raw = DeltaTableBytes(bases_);
    if (raw.size() > DELTA_MAX_TABLE_BYTES) return Fail("too many base files for the table");
    std::string table;
    // Without base files there is no table at all, and both of its sizes stay 0 instead of
    // describing an empty frame.
    if (!raw.empty()) {
        table.resize(ZSTD_compressBound(raw.size()));
        size_t n = ZSTD_compress(table.data(), table.size(), raw.data(), raw.size(), level_);
        if (ZSTD_isError(n)) return Fail(std::string("zstd: ") + ZSTD_getErrorName(n));
        table.resize(n);
    }
    header.tableRawBytes = static_cast<uint32_t>(raw.size());
    header.tableBytes = table.size();
    // The header is built from the finished table, so it comes last here but is written first,
    // followed by table, stream and patches.
    std::string head = DeltaHeaderBytes(header, table);
    if (WriteAll(outFd, head) != 0 || WriteAll(outFd, table) != 0 || !CopyAll(stream_.Get(), streamBytes_, outFd) ||
        !CopyAll(patches_.Get(), patchBytes_, outFd))
        return Fail(std::string("writing the delta: ") + strerror(errno));
    return true;
}
