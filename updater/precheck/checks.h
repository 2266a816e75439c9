// The checks of the pre-update run, in the order the run calls them.
//
// Hard checks return 0 when the run goes on, or UPDT_PRECHECK_STATUS (62)
// when it ends: after a finding (the blocking report is written) or after a
// failure that leaves the report as it was. Each names its end in the system
// log. Soft checks fill their slot of UPDT_SOFT_SLOTS or leave it empty.
// szStrings is the strings file of the run.
#pragma once

#include <cstdint>

#include "updater/precheck/report.h"

// 1. The installed release is recent enough to upgrade from directly.
[[nodiscard]] int UPDTCheckInstalledRelease(const char* szStrings);
// 2. No volume that holds iSCSI LUN definitions is (almost) full.
[[nodiscard]] int UPDTCheckIscsiVolumeSpace(const char* szStrings);
// 3. No LDAP server is enabled on a cluster node of an older release.
[[nodiscard]] int UPDTCheckLdapOnCluster(const char* szStrings);
// 4. No package that cannot run on a cluster is installed on one.
[[nodiscard]] int UPDTCheckClusterConflictPackages(const char* szStrings);
// 5. System disaster recovery does not run.
[[nodiscard]] int UPDTCheckDisasterRecovery(const char* szStrings);
// 6. No virtual system instance exists.
[[nodiscard]] int UPDTCheckVirtualSystems(const char* szStrings);
// 7. MediaDeck, when installed, is recent enough.
[[nodiscard]] int UPDTCheckMediaDeck(const char* szStrings);

// 8. Incompatible and never-supported packages that are enabled, into
// szSlot (cbSlot bytes). 0, or -1 when the lists cannot be made (the run
// then ends).
[[nodiscard]] int UPDTCheckPackageLists(const char* szStrings, char* szSlot, int cbSlot);
// 9. 0 when some internal volume has room for twice the patch's packages
// (or there is no internal volume), else -1.
[[nodiscard]] int CheckPackageSizeFullVolume(int64_t packageExtractSizeKB);
// 10. Tabula of the first or second major release, into szSlot.
void UPDTCheckTabula(const char* szStrings, char* szSlot, int cbSlot);
// 11. Installs the patch's compatibility databases that are newer than the
// installed ones. 1 when the drive check may follow, 0 when it may not
// (no archive, or it does not extract).
[[nodiscard]] int UPDTDiskCompatibilityDbUpdate(const char* szPatchDir);
// 12. The maker's drives against the patch's release, into szSlot.
void UPDTCheckDiskCompatibility(const char* szStrings, int patchBuildNumber, char* szSlot, int cbSlot);
