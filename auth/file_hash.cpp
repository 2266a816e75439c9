/*
 * Wraps Blake2b at a fixed 32-byte output, for buffers and for descriptors. AuthHashBytes and
 * AuthHashFd each run one AuthHasher from construction to Final, so no hash state outlives a call.
 */
#include "auth/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <sodium.h>

#include "corelib/fd_io.h"

namespace {
// Large enough for the disk to stream, small enough for the memory bound.
constexpr size_t kReadSize = 256 * 1024;
}  // namespace

// The function-local static runs sodium_init once, even with several threads calling; the outcome,
// failure included, is kept for later calls.
bool AuthSodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

AuthHasher::AuthHasher() : state_(AUTH_HASH_BYTES) {}

void AuthHasher::Update(const void* pData, size_t cbData) { state_.Update(static_cast<const uint8_t*>(pData), cbData); }

AuthDigest AuthHasher::Final() {
    AuthDigest digest{};
    state_.Final(digest.data());
    return digest;
}

AuthDigest AuthHashBytes(std::string_view bytes) {
    AuthHasher hasher;
    hasher.Update(bytes.data(), bytes.size());
    return hasher.Final();
}

int AuthHashFd(int fd, AuthDigest* pDigest, uint64_t* pcbRead, int copyFd, uint64_t maxBytes) {
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadSize]);
    AuthHasher hasher;
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buf.get(), kReadSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        hasher.Update(buf.get(), static_cast<size_t>(n));
        if (copyFd >= 0 && WriteAll(copyFd, buf.get(), static_cast<size_t>(n)) != 0) return -1;
        total += static_cast<uint64_t>(n);
        // Tested after a whole read, so total can pass maxBytes by up to one buffer. The result is
        // still 0; a caller sees the excess in *pcbRead.
        if (total > maxBytes) break;
    }
    *pDigest = hasher.Final();
    *pcbRead = total;
    return 0;
}
