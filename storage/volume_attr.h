// What a volume's root tells about the volume: its attribute and whether the
// cluster file system keeps a brick on it.
#pragma once

// Attribute bit of a volume that the mounted-volume lists leave out unless
// asked for it.
enum { ARDO_VOL_ATTR_HIDDEN = 0x2 };

// Cluster file-system role bit of a storage node.
enum { ARDO_GLUSTER_ROLE_STORAGE = 0x1 };

// The decimal attribute in the extended attribute "user.ardo.vol.attr" of the
// volume root of szPath (1 when absent, or when the volume is not internal).
// 0 with *pAttr set, -1 on bad arguments, an unknown root or a value that is
// not a number.
[[nodiscard]] int ARDOVolumeAttributeGet(const char* szPath, int* pAttr);

// The cluster file-system role bits of this node (1..15), 0 when it takes no
// part, -1 on failure.
[[nodiscard]] int ARDOGlusterRoleGet();

// 1 when this node is a storage node of the cluster file system and the
// volume root of szPath holds an entry named with "@brick", 0 when not, -1 on
// failure.
[[nodiscard]] int ARDOVolumeIsUsedByGlusterfs(const char* szPath);
