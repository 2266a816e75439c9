// Files and directories that only root can have made or changed. Whatever
// lies in a world-writable place ("/tmp") may have been planted by another
// user: a marker there counts, and a state file there is believed, only when
// root owns it.
#pragma once

#include "corelib/file_stream.h"

// Whether szPath is a real directory (not a link) owned by root that group
// and others may not write into: nothing can be planted in it by others.
[[nodiscard]] bool IsRootOnlyDir(const char* szPath);

// Whether szPath is a regular file (not a link) owned by root. Only such a
// marker decides an answer: another user's file, a link, a FIFO or a
// directory under the marker's name counts as no marker.
[[nodiscard]] bool IsRootMarker(const char* szPath);

// Opens szPath for reading when it is a regular file (not a link) owned by
// root that group and others may not write; never blocks on a FIFO. Null
// with errno otherwise (EACCES for a file others own or may change).
[[nodiscard]] UniqueFile OpenRootOnlyFile(const char* szPath);
