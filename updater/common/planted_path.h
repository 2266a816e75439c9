// Fixed names that other users may have planted something at: removal of
// whatever stands there, and the test of a directory that only root may
// change.
#pragma once

// Removes the entry szPath, whatever it is (file, link, FIFO, directory
// tree), without following any link: a link is removed itself, never its
// target. 0 when nothing is left at the name (also when nothing was there),
// -1 with errno otherwise.
int UPDTRemoveTree(const char* szPath);

// Whether szPath is a real directory (not a link) owned by root that group
// and others may not write into: nothing can be planted in it by others.
bool UPDTIsRootOnlyDir(const char* szPath);
