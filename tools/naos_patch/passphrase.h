// Passphrases of secret key files and PINs of tokens: read from the
// terminal without echo, or from a descriptor the caller opened (build
// robots, tests), never from the command line.
#pragma once

#include <string>

namespace naospatch {

// Where the passphrase comes from: fd >= 0 reads that descriptor up to its
// end (one trailing newline removed); fd < 0 asks on /dev/tty with prompt,
// echo off, twice when confirm is set. ToolError(kExitInput) when none can
// be read or it is empty; the buffer is wiped by the caller's
// SecretString.
class SecretString {
public:
    SecretString() = default;
    ~SecretString();
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&&) = delete;

    std::string& Text() { return text_; }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

void ReadPassphrase(int fd, const char* prompt, bool confirm, SecretString* pOut);

// The same for another secret (a token's PIN): noun names it in the
// messages, fdOption is the option that gives it on a descriptor.
struct SecretKind {
    const char* noun;       // "passphrase", "PIN"
    const char* fdOption;   // "--passphrase-fd", "--pin-fd"
};
void ReadSecret(int fd, const char* prompt, bool confirm, const SecretKind& kind, SecretString* pOut);

// The shortest passphrase a new secret key is encrypted under, in bytes.
inline constexpr size_t kMinPassphraseBytes = 8;

// Reads the passphrase of a new secret key as ReadPassphrase does (asked
// twice on the terminal) and refuses one shorter than kMinPassphraseBytes
// (ToolError(kExitUsage)).
void ReadNewPassphrase(int fd, SecretString* pOut);

}  // namespace naospatch
