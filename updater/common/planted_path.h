// Fixed names that other users may have planted something at: removal of
// whatever stands there, and the file of root's that the key-value writer
// may rewrite (the tests of what root owns are corelib/root_owned.h).
#pragma once

// Removes the entry szPath, whatever it is (file, link, FIFO, directory
// tree), without following any link: a link is removed itself, never its
// target. 0 when nothing is left at the name (also when nothing was there),
// -1 with errno otherwise.
int UPDTRemoveTree(const char* szPath);


// Makes szPath ready for the key-value writer, which rewrites the file in
// place of the original and keeps its owner: when nothing is there, an empty
// file of root's is created (mode 0644 whatever the umask). True when a
// regular file of root's stands there, or a link, which the writer refuses
// with its own error code; false for another user's file (EACCES), a FIFO
// or a directory (EINVAL).
bool UPDTRootFileReady(const char* szPath);
