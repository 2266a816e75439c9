#include "auth/file_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <string>

#include "auth/fields.h"
#include "tests/support/temp_dir.h"

namespace {

AuthDigest Reference(const std::string& data) {
    AuthDigest d{};
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return d;
}

// The own BLAKE2b gives libsodium's value for every length around the block
// size and for any split of the input into updates.
TEST(FileHash, EqualsLibsodiumForEveryLengthAndSplit) {
    ASSERT_TRUE(AuthSodiumReady());
    std::string data(1100, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    for (size_t len = 0; len <= data.size(); ++len) {
        std::string part = data.substr(0, len);
        ASSERT_EQ(AuthHashBytes(part), Reference(part)) << len;
    }
    for (size_t split : {1, 3, 64, 127, 128, 129, 256, 500}) {
        AuthHasher h;
        for (size_t at = 0; at < data.size(); at += split)
            h.Update(data.data() + at, std::min(split, data.size() - at));
        EXPECT_EQ(h.Final(), Reference(data)) << split;
    }
    // The empty input (RFC 7693's BLAKE2b-256 of "").
    AuthDigest empty = AuthHashBytes("");
    EXPECT_EQ(AuthHex(empty.data(), empty.size()), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
}

// A file streamed through its descriptor, copied on the way, and a file
// longer than the caller's bound is not read to its end.
TEST(FileHash, StreamsADescriptorIntoACopy) {
    testsupport::TempDir dir;
    std::string data(3 * 256 * 1024 + 5, 'x');
    data[1000] = 'y';
    testsupport::WriteText(dir / "f", data);
    int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    int copy = open((dir / "c").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    AuthDigest d{};
    uint64_t n = 0;
    ASSERT_EQ(AuthHashFd(fd, &d, &n, copy), 0);
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(d, Reference(data));
    EXPECT_EQ(testsupport::ReadText(dir / "c"), data);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(AuthHashFd(fd, &d, &n, -1, 10), 0);
    EXPECT_GT(n, 10u);
    EXPECT_LT(n, data.size());
    close(fd);
    close(copy);
}

}  // namespace
