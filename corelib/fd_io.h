// Whole-buffer writes to a descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

// Writes all cbData bytes, going on after a partial write and retrying after
// EINTR. 0 when everything is written, -1 with errno of the failed write.
// Only write(2) is called, so a freshly forked child may use it too.
[[nodiscard]] inline int WriteAll(int fd, const void* pData, size_t cbData) {
    const char* p = static_cast<const char*>(pData);
    while (cbData > 0) {
        ssize_t n = write(fd, p, cbData);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        cbData -= static_cast<size_t>(n);
    }
    return 0;
}

[[nodiscard]] inline int WriteAll(int fd, std::string_view text) { return WriteAll(fd, text.data(), text.size()); }
