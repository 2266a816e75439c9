// Removal of whatever stands at a name, without following links: what
// another user may have planted at a fixed name in a directory anyone may
// write to.
#pragma once

// Removes the entry szPath, whatever it is (file, link, FIFO, directory
// tree), without following any link: a link is removed itself, never its
// target. A tree is never left for another file system mounted in it
// (EXDEV). 0 when nothing is left at the name (also when nothing was there),
// -1 with errno otherwise.
[[nodiscard]] int ALIBCRemoveTree(const char* szPath);
