// Admission of a full update: the patch record, room on the system
// partition and on the volumes, the upgrade rules and the model match.
#pragma once

#include "updater/common/run_context.h"

#include <cstdint>

#include "updater/version/version_info.h"

// Reads the patch record into *pPatch (zeroed first) and admits the patch.
// 0 when the update may continue, else the exit status (5, 6, 7, 8, 9, 10,
// 12, 13, 16 or 20).
[[nodiscard]] int CheckPackageSize(const UPDT_RUN_CONTEXT& ctx, int blNetInstall, UPDT_PATCH_INFO* pPatch);

// 0 when the context's volume is a mount point of its own: its file system
// is not the root's (device numbers) and "/proc/mounts" lists it. Else it
// logs why and returns 16: what the update writes there would land on the
// root file system.
[[nodiscard]] int UPDTCheckVolumeMounted(const UPDT_RUN_CONTEXT& ctx);

// 1 when the system partition has room for an archive that unpacks to
// extractKB kilobytes (plus the margin), else 0.
[[nodiscard]] int UPDTCheckSysPartitionSize(long long extractKB);

// 1 when a system partition of cSectors can be grown at the next boot.
[[nodiscard]] int UPDTIsSysPartitionResizable(uint64_t cSectors);

// Size in sectors of partition nPart of szDisk ("sda" or "/dev/sda") as the
// partition tool lists it, with its start sector and type; -1 on failure.
[[nodiscard]] long long DiskPartitionSizeGet(int nPart, const char* szDisk, uint64_t* pStart, unsigned int* pType);
