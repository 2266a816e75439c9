// delta/delta_bytes: little-endian fields of the delta file, read from a
// byte view that never runs past its end (a read beyond it gives zeros and
// marks the reader failed) and appended to a string.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/file_hash.h"

class DeltaBytes {
public:
    explicit DeltaBytes(std::string_view bytes) : bytes_(bytes) {}

    std::string_view Take(size_t n) {
        if (failed_ || bytes_.size() - at_ < n) {
            failed_ = true;
            return {};
        }
        std::string_view out = bytes_.substr(at_, n);
        at_ += n;
        return out;
    }
    uint64_t Le(size_t n) {
        std::string_view b = Take(n);
        uint64_t v = 0;
        for (size_t i = b.size(); i-- > 0;) v = v << 8 | static_cast<uint8_t>(b[i]);
        return v;
    }
    uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
    uint64_t U64() { return Le(8); }
    void Digest(AuthDigest* pOut) {
        std::string_view b = Take(pOut->size());
        if (!b.empty()) memcpy(pOut->data(), b.data(), b.size());
    }

    bool Failed() const { return failed_; }
    bool AtEnd() const { return !failed_ && at_ == bytes_.size(); }

private:
    std::string_view bytes_;
    size_t at_ = 0;
    bool failed_ = false;
};

inline void DeltaPutLe(std::string& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++, v >>= 8) out += static_cast<char>(v & 0xFF);
}
inline void DeltaPut16(std::string& out, uint16_t v) { DeltaPutLe(out, v, 2); }
inline void DeltaPut32(std::string& out, uint32_t v) { DeltaPutLe(out, v, 4); }
inline void DeltaPut64(std::string& out, uint64_t v) { DeltaPutLe(out, v, 8); }

// Reads exactly cb bytes at offset; false at the end of the file (errno 0)
// or on an error (errno set).
[[nodiscard]] inline bool DeltaReadAt(int fd, void* pBuf, size_t cb, uint64_t offset) {
    auto* p = static_cast<uint8_t*>(pBuf);
    while (cb > 0) {
        ssize_t n = pread(fd, p, cb, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        p += n;
        cb -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}
