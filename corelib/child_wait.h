// Keeping children waitable whatever SIGCHLD's disposition (process
// family, beside proc_fork).
#pragma once

namespace proc_detail {

// Makes children waitable while held: an ignored SIGCHLD (SIG_IGN, as an
// upgrade machinery may hand it down across exec) and SA_NOCLDWAIT both let
// the kernel reap a child at its exit, so that every wait would report
// nothing, and a failing tool would pass for a succeeding one. The first hold
// sets SIG_DFL (or drops SA_NOCLDWAIT); the last release puts the ignore (or
// the flag) back on the action current then, unless someone installed a
// handler in between. Holds nest and may be taken from any thread.
void HoldChildWait();
void ReleaseChildWait();

}  // namespace proc_detail
