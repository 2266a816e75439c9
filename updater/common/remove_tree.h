// Removal of whatever stands at a fixed name, for names that other users
// may have planted something at.
#pragma once

// Removes the entry szPath, whatever it is (file, link, FIFO, directory
// tree), without following any link: a link is removed itself, never its
// target. 0 when nothing is left at the name (also when nothing was there),
// -1 with errno otherwise.
int UPDTRemoveTree(const char* szPath);
