// Fixed names that other users may have planted something at: removal of
// whatever stands there (the test of a directory only root may change is
// corelib/root_owned.h).
#pragma once

// Removes the entry szPath, whatever it is (file, link, FIFO, directory
// tree), without following any link: a link is removed itself, never its
// target. 0 when nothing is left at the name (also when nothing was there),
// -1 with errno otherwise.
int UPDTRemoveTree(const char* szPath);

