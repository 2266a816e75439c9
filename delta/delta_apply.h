// delta/delta_apply: rebuilds the tar of a delta file, streaming, in fixed
// memory: the command stream's window (16 MiB), one patch's base bytes and
// its window (32 MiB each at most) and buffers of a few hundred KiB, however
// large the archive. Every field of the stream is checked before it is
// used; the output never exceeds the header's target size and must reach it
// exactly. The target's hash is the caller's to check (DeltaHashingOutput,
// or its own pipeline).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/file_hash.h"
#include "corelib/unique_fd.h"
#include "delta/delta_format.h"

// Where the rebuilt tar goes, in order.
class DeltaOutput {
public:
    virtual ~DeltaOutput() = default;
    // false (with a reason) stops the application.
    [[nodiscard]] virtual bool Put(const uint8_t* pData, size_t cbData, std::string* pReason) = 0;
};

// The installed files that a delta refers to.
class DeltaBaseSource {
public:
    virtual ~DeltaBaseSource() = default;
    // A descriptor to read the file from (its size is checked by the
    // caller), or none with a reason. May be called from several threads.
    virtual UniqueFd Open(const DELTA_BASE_FILE& file, std::string* pReason) = 0;
};

// Applies the delta open on deltaFd, whose header was read, from the base
// files of source into out. False with a reason naming what was wrong.
[[nodiscard]] bool DeltaApply(int deltaFd, const DELTA_HEADER& header, DeltaBaseSource& source, DeltaOutput& out,
                              std::string* pReason);

// An output that hashes what passes through it on to next (none: only
// hashed) and compares size and hash with the target's at Finish.
class DeltaHashingOutput : public DeltaOutput {
public:
    DeltaHashingOutput(const DELTA_HEADER& header, DeltaOutput* next) : header_(header), next_(next) {}
    bool Put(const uint8_t* pData, size_t cbData, std::string* pReason) override;
    // false with a reason unless the bytes were exactly the target.
    [[nodiscard]] bool Finish(std::string* pReason);
    uint64_t Bytes() const { return bytes_; }

private:
    const DELTA_HEADER& header_;
    DeltaOutput* next_;
    AuthHasher hasher_;
    uint64_t bytes_ = 0;
};
