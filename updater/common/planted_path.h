// Fixed names that other users may have planted something at: the file of
// root's that the key-value writer may rewrite (removal of whatever stands
// at a name is corelib/remove_tree.h, the tests of what root owns
// corelib/root_owned.h).
#pragma once

// Makes szPath ready for the key-value writer, which rewrites the file in
// place of the original and keeps its owner: when nothing is there, an empty
// file of root's is created (mode 0644 whatever the umask). True when a
// regular file of root's stands there, or a link, which the writer refuses
// with its own error code; false for another user's file (EACCES), a FIFO
// or a directory (EINVAL).
bool UPDTRootFileReady(const char* szPath);
