/*
 * Carries the parsed option record over into the context that the modes run on, and builds the
 * backup directory's path through VolumePath when asked.
 */
#include "updater/cli/run_context.h"

#include "updater/boot_media/backup.h"
#include "updater/cli/options.h"

std::string UPDT_RUN_CONTEXT::BackupDir() const { return VolumePath(UPDT_BACKUP_DIR_NAME); }

UPDT_RUN_CONTEXT UPDTMakeRunContext(const UPDT_RUN_OPTIONS& opts, const char* szProgram) {
    UPDT_RUN_CONTEXT ctx;
    ctx.program = szProgram ? szProgram : "";
    ctx.patchDir = opts.szPatchDir;
    ctx.volume = opts.szVolume;
    ctx.lang = opts.szLang;
    ctx.progPath = opts.szProgPath;
    ctx.recoverRoot = opts.szRecoverRoot;
    // The record's int flags become plain conditions here, so any nonzero value counts as set.
    ctx.group = opts.blGroup != 0;
    ctx.smallUpdate = opts.blSmallUpdate != 0;
    ctx.decompress = opts.blDecompress != 0;
    ctx.recoveryCopy = opts.blRecoveryCopy != 0;
    ctx.finalLetterS = opts.blFinalLetterS != 0;
    ctx.emmcBoot = opts.blEmmcBoot != 0;
    return ctx;
}
