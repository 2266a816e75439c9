// Actions around the end of a full update that must never fail it: the
// firmware download into the installed system, the SAS tool copy of a small
// update, the PostgreSQL dump of very old systems, and the release of the
// services' stop reason after a failed update.
#pragma once

#include "updater/common/run_context.h"

inline constexpr char UPDT_PGDUMP_SCRIPT[] = "/tmp/.@DDPGDUMP.sh";

// Runs the patch's "ardofwupgrade" against the root partition at "/tmpRoot".
void UPDTDownloadFirmware(const UPDT_RUN_CONTEXT& ctx);

// Small update: copies the patch's "sas_fw_upgrade_tool" to the volume.
void UPDTCopySasTool(const UPDT_RUN_CONTEXT& ctx);

// Progress C:100, the end line, and the PostgreSQL dump on builds up to 5873.
void UPDTFinishPostActions();

// After a failed update on build "7135": removes "naos-upgrade" from the
// "custom" list of every package service.
void UPDTResetServiceReason();
