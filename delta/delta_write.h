// delta/delta_write: the writer of delta files (delta/delta_format.h), for
// the maker's tool and the tests. Commands and literal bytes go through one
// zstd stream (so what is sent whole is compressed together), patches are
// frames made against a prefix of a base file; both sections wait in
// unnamed temporary files of a work directory until Finish writes the file.
// The engine never links this unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/unique_fd.h"
#include "delta/delta_format.h"

struct ZSTD_CCtx_s;

// A reusable compressor of patch frames (one per thread).
class DeltaPatchCompressor {
public:
    explicit DeltaPatchCompressor(int level);
    ~DeltaPatchCompressor();
    DeltaPatchCompressor(const DeltaPatchCompressor&) = delete;
    DeltaPatchCompressor& operator=(const DeltaPatchCompressor&) = delete;

    // The frame that gives data from the prefix base (at most
    // DELTA_MAX_PATCH_BASE and DELTA_MAX_PATCH_OUT bytes). false on a
    // library failure.
    [[nodiscard]] bool Compress(const uint8_t* pBase, size_t cbBase, const uint8_t* pData, size_t cbData,
                                std::string* pFrame, int level = 0);
    // data alone at level (for an estimate of what sending it whole costs).
    [[nodiscard]] bool CompressAlone(const uint8_t* pData, size_t cbData, int level, size_t* pcbOut);

private:
    int level_;
    ZSTD_CCtx_s* cctx_;
    std::string scratch_;
};

class DeltaWriter {
public:
    // Temporary files go into workDir; the command stream is compressed at
    // level with the format's window and long-distance matching.
    DeltaWriter(std::string workDir, int level);
    ~DeltaWriter();
    DeltaWriter(const DeltaWriter&) = delete;
    DeltaWriter& operator=(const DeltaWriter&) = delete;

    [[nodiscard]] bool Open();
    // The index of a base file, added at its first use.
    uint32_t Base(const DELTA_BASE_FILE& file);
    // A literal run of n bytes, which the next Bytes calls supply.
    [[nodiscard]] bool Literal(uint64_t n);
    [[nodiscard]] bool Bytes(const void* pData, size_t cbData);
    [[nodiscard]] bool Same(uint32_t index);
    [[nodiscard]] bool Patch(uint32_t index, uint64_t offset, uint32_t length, uint32_t out, std::string_view frame);
    // A file given as its view (base: DELTA_NO_BASE or an index), whose
    // viewBytes the next Literal and ViewPatch calls give.
    [[nodiscard]] bool View(uint32_t base, const std::vector<DELTA_VIEW_REGION>& oldRegions,
                            const std::vector<DELTA_VIEW_REGION>& newRegions, uint64_t viewBytes, uint64_t fileBytes);
    // Inside a view: a patch against the base's view [offset, offset+length).
    [[nodiscard]] bool ViewPatch(uint64_t offset, uint32_t length, uint32_t out, std::string_view frame);
    // Ends the stream and writes the delta file to outFd (empty, at offset
    // 0) with header's base version and target (the rest is filled here).
    [[nodiscard]] bool Finish(DELTA_HEADER header, int outFd);

    const std::vector<DELTA_BASE_FILE>& Bases() const { return bases_; }
    uint64_t PatchBytes() const { return patchBytes_; }
    uint64_t StreamBytes() const { return streamBytes_; }
    uint64_t LiteralBytes() const { return literalBytes_; }
    const std::string& Error() const { return error_; }

private:
    bool Stream(const void* pData, size_t cbData, bool end);
    bool Fail(std::string why);

    std::string workDir_;
    int level_;
    ZSTD_CCtx_s* cctx_ = nullptr;
    UniqueFd stream_, patches_;
    uint64_t streamBytes_ = 0, patchBytes_ = 0, literalBytes_ = 0, literalLeft_ = 0;
    std::vector<DELTA_BASE_FILE> bases_;
    std::map<std::string, uint32_t> index_;
    std::string out_;
    std::string error_;
};
