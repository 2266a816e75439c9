#include "tools/naos_patch/children.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>

#include "tools/naos_patch/cli.h"

namespace naospatch {

int WaitInterruptibly(SpawnedChild& child) {
    for (;;) {
        int status = 0;
        if (child.TryWait(&status)) return status;
        if (child.PidFd() >= 0) {
            AwaitReady(child.PidFd(), POLLIN);   // readable once the child has ended
        } else {
            CheckInterrupted();
            usleep(20000);
        }
    }
}

ChildKiller::~ChildKiller() {
    for (SpawnedChild* c : children_)
        if (c->Pid() > 0) kill(c->Pid(), SIGKILL);   // not reaped yet: the pid is still the child's
}

}  // namespace naospatch
