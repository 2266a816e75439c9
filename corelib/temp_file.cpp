/*
 * Guards one path and its descriptor: Create, Adopt and move assignment first remove the file held
 * before, and an empty path means there is nothing to unlink.
 */
#include "corelib/temp_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

// The exchange empties the other guard's path, so its destructor cannot unlink the file.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        Remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

int TempFile::Create(const std::string& templ) {
    Remove();
    // mkostemp writes the chosen name into its argument.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return -1;
    path_ = name.data();
    fd_ = std::move(fd);
    return 0;
}

void TempFile::Adopt(std::string path) {
    Remove();
    path_ = std::move(path);
}

void TempFile::Remove() {
    fd_.Reset();
    if (path_.empty()) return;
    int saved = errno;
    unlink(path_.c_str());
    errno = saved;
    path_.clear();
}
