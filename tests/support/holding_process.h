// A second process that takes something (a lock) and keeps it until it is
// released, so that a test can check what another process sees meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace testsupport {

class HoldingProcess {
public:
    // take runs in the child; its answer is Took() here.
    explicit HoldingProcess(const std::function<bool()>& take) {
        int ready[2];
        int release[2];
        if (pipe2(ready, O_CLOEXEC) < 0) abort();
        if (pipe2(release, O_CLOEXEC) < 0) abort();
        pid_ = fork();
        if (pid_ < 0) abort();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            char ok = take() ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char ok = 'n';
        (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        took_ = ok == 'y';
    }
    ~HoldingProcess() { Release(); }
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;

    bool Took() const { return took_; }
    // Lets the child end and waits for it: what it held is given up.
    void Release() {
        if (pid_ <= 0) return;
        close(releaseFd_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool took_ = false;
};

}  // namespace testsupport
