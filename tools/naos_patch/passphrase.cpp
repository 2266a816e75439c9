/*
 * Reads a secret from a descriptor or from the terminal into a SecretString, which wipes its text
 * when it goes. ReadPassphrase and ReadNewPassphrase both end in ReadSecret, which reserves the
 * buffer and then either reads the descriptor to its end or prompts on /dev/tty with the echo off,
 * twice when a confirmation is wanted.
 */
#include "tools/naos_patch/passphrase.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "corelib/fd_io.h"
#include "corelib/unique_fd.h"
#include "tools/naos_patch/cli.h"

namespace naospatch {
namespace {

constexpr size_t kMaxPassphrase = 4096;

// Turns the terminal's echo off for its lifetime.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        // If the settings cannot be read, active_ stays false and the destructor has nothing to
        // put back.
        if (tcgetattr(fd_, &saved_) != 0) return;
        struct termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off, this still echoes the newline, so later output starts on a line of its
        // own.
        quiet.c_lflag |= ECHONL;
        active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    struct termios saved_ {};
    bool active_ = false;
};

// Reads up to a newline (tty) or to the end (a descriptor).
void ReadLine(int fd, bool stopAtNewline, const SecretKind& kind, std::string* pText) {
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            CheckInterrupted();   // ^C at the prompt ends the verb (the terminal's echo comes back)
            continue;
        }
        if (n < 0) throw ToolError(kExitInput, std::string("cannot read the ") + kind.noun + ": " + std::strerror(errno));
        // n is tested first, because at the end of input c holds no new byte.
        if (n == 0 || (stopAtNewline && c == '\n')) break;
        // Tested before the byte is added, so the text never outgrows the space ReadSecret
        // reserved.
        if (pText->size() >= kMaxPassphrase) throw ToolError(kExitInput, std::string("the ") + kind.noun + " is too long");
        pText->push_back(c);
    }
    // Drops one newline only, so "secret" and "secret\n" from a pipe give the same passphrase,
    // while "secret\n\n" keeps one.
    if (!stopAtNewline && !pText->empty() && pText->back() == '\n') pText->pop_back();
}

void AskTerminal(int tty, const char* prompt, const SecretKind& kind, std::string* pText) {
    if (WriteAll(tty, prompt, strlen(prompt)) != 0)
        throw ToolError(kExitInput, std::string("cannot ask for the ") + kind.noun + " on the terminal");
    EchoOff quiet(tty);
    ReadLine(tty, true, kind, pText);
}

}  // namespace

SecretString::~SecretString() {
    if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {}

void ReadNewPassphrase(int fd, SecretString* pOut) {
    // Only a typed passphrase is asked for twice, since a slip at a silent prompt goes unseen.
    ReadPassphrase(fd, "New passphrase: ", fd < 0, pOut);
    if (pOut->Text().size() < kMinPassphraseBytes)
        throw ToolError(kExitUsage, "the passphrase is shorter than " + std::to_string(kMinPassphraseBytes) + " bytes");
}

void ReadPassphrase(int fd, const char* prompt, bool confirm, SecretString* pOut) {
    ReadSecret(fd, prompt, confirm, {"passphrase", "--passphrase-fd"}, pOut);
}

void ReadSecret(int fd, const char* prompt, bool confirm, const SecretKind& kind, SecretString* pOut) {
    // Reserved up front so that no reallocation leaves a copy behind.
    pOut->Text().reserve(kMaxPassphrase + 1);
    if (fd >= 0) {
        if (fd == STDIN_FILENO) ClaimStdin(std::string("the ") + kind.noun + " (" + kind.fdOption + " 0)");
        ReadLine(fd, false, kind, &pOut->Text());
    } else {
        // The terminal is opened by name, so the prompt works even when standard input and output
        // are redirected.
        UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!tty)
            throw ToolError(kExitInput, std::string("no terminal to ask for the ") + kind.noun + " (use " + kind.fdOption + ")");
        AskTerminal(tty.Get(), prompt, kind, &pOut->Text());
        if (confirm) {
            SecretString again;
            again.Text().reserve(kMaxPassphrase + 1);
            AskTerminal(tty.Get(), "Passphrase again: ", kind, &again.Text());
            if (again.Text() != pOut->Text()) throw ToolError(kExitInput, std::string("the two ") + kind.noun + "s differ");
        }
    }
    // Covers both sources: an empty pipe and a bare Enter at the prompt end here.
    if (pOut->Text().empty()) throw ToolError(kExitInput, std::string("the ") + kind.noun + " is empty");
}

}  // namespace naospatch
