/*
 * Joins volume and name afresh on each call: /volume1/ardob@ckup by default.
 */
#include "updater/common/run_context.h"

std::string UPDT_RUN_CONTEXT::BackupDir() const { return VolumePath(UPDT_BACKUP_DIR_NAME); }
