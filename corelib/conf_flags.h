// Yes/no queries of the system information files.
//
// Most answers are computed once and kept for the life of the process. The
// dual-head and disaster-recovery answers are also kept across processes by
// marker files in "/tmp" (cleared at boot): "/tmp/.dualhead" or
// "/tmp/.not.dualhead", "/tmp/.systemdr.running" or
// "/tmp/.systemdr.not.running"; whichever exists decides, and the first
// process to read the key creates the matching one.
//
// Each returns 1 for yes and 0 for no; a missing file or key answers no.
#pragma once

// "kel_naos" of "/etc.defaults/ardoinfo.conf" is exactly "yes".
[[nodiscard]] int ALIBCIsKelModel();
// "portcube" of "/etc.defaults/ardoinfo.conf" (yes in any letter case).
[[nodiscard]] int ALIBCIsPortcubeModel();
// "supportraid".
[[nodiscard]] int ALIBCConfSupportRaid();
// "support_dual_head", through the markers "/tmp/.dualhead" and
// "/tmp/.not.dualhead"; kept per process too.
[[nodiscard]] int ALIBCConfSupportDualHead();
// "runsystemdr" of "/etc/ardoinfo.conf", through the markers
// "/tmp/.systemdr.running" and "/tmp/.systemdr.not.running" only.
[[nodiscard]] int ALIBCConfSystemDRRunning();
// "blockm2sata".
[[nodiscard]] int ALIBCConfBlockM2Sata();
// "root_on_isolated_disk".
[[nodiscard]] int ALIBCConfRootOnIsolatedDisk();
// "support_disk_compatibility".
[[nodiscard]] int ALIBCConfSupportDiskCompatibility();
// "support_disk_status_debug".
[[nodiscard]] int ALIBCConfSupportDiskStatusDebug();
// "support_multipath".
[[nodiscard]] int ALIBCConfSupportMultipath();
// "supportsas".
[[nodiscard]] int ALIBCConfSupportSas();
// "support_ardodrive_ability".
[[nodiscard]] int ALIBCConfSupportArdoDriveAbility();
