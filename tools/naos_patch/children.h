// The programs a verb starts (xz, tar): waits that an interrupt ends, and
// the killing of those still running when the verb gives up, so that none
// outlives the tool or holds it.
#pragma once

#include <initializer_list>
#include <vector>

#include "corelib/proc_spawn.h"

namespace naospatch {

// Waits for a child (started with SpawnOptions::wantPidFd, or polled
// without it) and returns its raw wait status; an interrupt ends the wait
// (CheckInterrupted throws, the child still unreaped for a ChildKiller).
int WaitInterruptibly(SpawnedChild& child);

// Kills, with SIGKILL, the children that have not been reaped when it goes
// (an error, an interrupt), before their owners reap them: an xz left to
// finish would hold every core for seconds after the tool meant to stop, a
// tar could wait on a pipe nobody reads. Declare it after the children, so
// that it goes first.
class ChildKiller {
public:
    explicit ChildKiller(std::initializer_list<SpawnedChild*> children) : children_(children) {}
    ~ChildKiller();
    ChildKiller(const ChildKiller&) = delete;
    ChildKiller& operator=(const ChildKiller&) = delete;

private:
    std::vector<SpawnedChild*> children_;
};

}  // namespace naospatch
