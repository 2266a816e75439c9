// The full update: the patch in the program's own directory taken from
// admission to completion. The stages run in the order of kStages; the
// first one that fails says where the exit path starts, and Finish is the
// only way out.
#include "updater/full_update/flow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "corelib/conf_flags.h"
#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "updater/boot_media/backup.h"
#include "updater/boot_media/stage.h"
#include "updater/common/patch_dir.h"
#include "updater/common/update_log.h"
#include "updater/full_update/capacity.h"
#include "updater/full_update/delta_patch.h"
#include "updater/full_update/post_actions.h"
#include "updater/full_update/recovery_copy.h"
#include "updater/full_update/root_fs_flush.h"
#include "updater/full_update/staging.h"
#include "updater/version/patch_auth.h"
#include "updater/version/version_info.h"

namespace {
constexpr char kUnit[] = "updater";

constexpr char kPatchTool[] = "updater_manutil";
constexpr char kCompleted[] = "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// Where the exit path starts after a stage has ended the update.
enum class ExitAt {
    kBackupRemoval,      // success: remove the backup directory, then the rest
    kLatePath,           // roll the boot media back first (when allowed)
    kSavedDirectory,     // ordinary failure: return to the saved directory
    kNoSavedDirectory,   // there is no saved directory to return to
    kFloorNotRaised,     // the update completed, its rollback floor was not raised: as success, with the status
};

struct Failure {
    int status;
    char letter;
    ExitAt exitAt;
};
using Outcome = std::optional<Failure>;

// The state of one full update.
struct FullUpdate {
    explicit FullUpdate(UPDT_RUN_CONTEXT& context) : ctx(context) {}
    UPDT_RUN_CONTEXT& ctx;
    UniqueFd savedDir;                      // the directory the run started in
    UPDT_PATCH_INFO patch{};                // filled by the capacity check
    UPDT_BOOT_STAGE_RESULT boot{};          // the boot media stage's result and working table
    UPDT_PATCH_AUTH auth;                   // the patch's authentication, when the system has a trust store
    bool bootSkipped = false;               // "noflashupdate" in the patch
    char letter = 'A';
    int status = 0;
};

// 1. The directory to return to at the end.
Outcome SaveDirectory(FullUpdate& u) {
    if (int status = UPDTSaveCurrentDir(u.savedDir)) return Failure{status, 'A', ExitAt::kNoSavedDirectory};
    return std::nullopt;
}

// 2. The patch directory is the program's directory (or "upd@te" on the
// volume for a bare program name); every later stage works in it.
Outcome EnterPatchDirectory(FullUpdate& u) {
    if (int status = UPDTEnterPatchDir(u.ctx, u.ctx.program.c_str())) return Failure{status, 'A', ExitAt::kSavedDirectory};
    return std::nullopt;
}

// 2a. With a trust store, nothing of the patch is used (not even its
// "VERSION") before it is authenticated; the floor lock is held from here
// to the raise of the floor.
Outcome AuthenticatePatch(FullUpdate& u) {
    if (int status = UPDTAuthenticateUpdate(u.ctx.patchDir, u.ctx.volume, &u.auth))
        return Failure{status, 'A', ExitAt::kSavedDirectory};
    return std::nullopt;
}

// The model check of a small update: the running system and the patch's
// "unique" only.
bool SmallUpdateModelMatches(const UPDT_RUN_CONTEXT& ctx) {
    UPDT_SYS_INFO sys{};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) return false;
    std::string version = ctx.PatchPath("VERSION");
    struct stat st {};
    if (stat(version.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || !(st.st_mode & S_IRUSR)) {
        LOG_E("the file [%s] is not exist", version.c_str());
        return false;
    }
    char szUnique[UPDT_UNIQUE_SIZE] = "";
    if (ALIBCFileGetKeyValue(version.c_str(), "unique", szUnique, sizeof szUnique, 0) <= 0) {
        LOG_E("Fail to Read Patch Unique");
        return false;
    }
    if (strncmp(sys.szUnique, szUnique, UPDT_UNIQUE_SIZE - 1) != 0) {
        LOG_E("Org Unique = [%s], New Unique=[%s]", sys.szUnique, szUnique);
        return false;
    }
    return true;
}

// 3. Admission: the model check of a small update, the capacity check of a
// full one, nothing for a group update.
Outcome Admit(FullUpdate& u) {
    if (u.ctx.smallUpdate) {
        if (!SmallUpdateModelMatches(u.ctx)) {
            LOG_E("fail to analyze smallupdate Unique");
            return Failure{12, 'A', ExitAt::kSavedDirectory};
        }
    } else if (!u.ctx.group) {
        int ret = CheckPackageSize(u.ctx, u.ctx.netInstall ? 1 : 0, &u.patch);
        if (ret != 0) {
            int err = errno;
            LOG_E("fail to analyze, error = %d, %s", ret, strerror(err));
            return Failure{ret, 'A', ExitAt::kSavedDirectory};
        }
    } else {
        return std::nullopt;  // a group update writes nothing on the volume
    }
    // Whatever the run writes on the volume (backup, staging, the SAS tool)
    // must not land on the root file system under an unmounted volume's path.
    if (int ret = UPDTCheckVolumeMounted(u.ctx); ret != 0) return Failure{ret, 'A', ExitAt::kSavedDirectory};
    // The next boot's installer checks only the CRC lines of what it finds
    // there: an authentic patch is staged only where nobody else can change
    // it, and only such a volume is where the rerun found what it moved.
    if (u.auth.verified)
        if (int ret = UPDTCheckStagingVolume(u.ctx); ret != 0) return Failure{ret, 'A', ExitAt::kSavedDirectory};
    // A delta patch is staged from the installed files it refers to: they
    // are checked now, while nothing is written yet.
    if (!u.ctx.smallUpdate && UPDTIsDeltaPatch(u.ctx))
        if (int ret = UPDTCheckDeltaBase(u.ctx, u.patch, u.auth); ret != 0) return Failure{ret, 'A', ExitAt::kSavedDirectory};
    return std::nullopt;
}

// 4. The patch's own tool; its result is only logged.
Outcome RunPatchTool(FullUpdate& u) {
    std::string tool = u.ctx.PatchPath(kPatchTool);
    if (!PathEntryExists(tool)) return std::nullopt;
    LOG_E("%s exist, execute %s", tool.c_str(), kPatchTool);
    if (ALIBCExec(tool.c_str(), u.ctx.patchDir.c_str(), u.ctx.volume.c_str(), nullptr, nullptr) != 0)
        LOG_E("Fail to execute %s", tool.c_str());
    return std::nullopt;
}

// 5. The boot media, unless the patch asks to leave them alone.
Outcome UpdateBootMedia(FullUpdate& u) {
    if (PathEntryExists(u.ctx.PatchPath(UPDT_NO_FLASH_UPDATE_MARK))) {
        LOG_E("==== Skip flash update ====");
        u.bootSkipped = true;
        return std::nullopt;
    }
    // The stage saves the current directory again: its descriptor replaces
    // the flow's.
    UPDTBootMediaStage(u.ctx, u.savedDir, &u.boot);
    if (u.boot.status == 0) return std::nullopt;
    return Failure{u.boot.status, u.boot.chLetter, u.boot.blLatePath ? ExitAt::kLatePath : ExitAt::kSavedDirectory};
}

// 6. From here on the letter is C.
Outcome BeginCopy(FullUpdate& u) {
    UPDTSetProgress('C', 0);
    u.letter = 'C';
    return std::nullopt;
}

// 7.1 The recovery copy for system migration; only a dual-head system
// depends on it.
Outcome MakeRecoveryCopy(FullUpdate& u) {
    const UPDT_RUN_CONTEXT& ctx = u.ctx;
    if (ctx.group || !(ctx.recoveryCopy || !ctx.smallUpdate) || ALIBCIsPortcubeModel()) return std::nullopt;
    if (UPDTBackupRecoverPatch(ctx) == 0 || !ALIBCConfSupportDualHead()) return std::nullopt;
    LOG_E("Failed to backup image");
    return Failure{61, 'C', ExitAt::kLatePath};
}

// 7.2 The root archive and its companions onto the volume.
Outcome StageArchives(FullUpdate& u) {
    if (u.ctx.group || u.ctx.smallUpdate) return std::nullopt;
    if (UPDTMoveOrExtractPatch(u.ctx, &u.patch, u.ctx.decompress ? 1 : 0, u.auth.staged) == 0) return std::nullopt;
    LOG_E("Fail to move/extract hda1 and packages!!");
    return Failure{26, 'C', ExitAt::kLatePath};
}

// 7.3, 8, 9. The post-update actions never fail the update.
Outcome DownloadFirmware(FullUpdate& u) {
    if (!u.ctx.group) UPDTDownloadFirmware(u.ctx);
    return std::nullopt;
}

Outcome CopySasTool(FullUpdate& u) {
    if (u.ctx.smallUpdate) UPDTCopySasTool(u.ctx);
    return std::nullopt;
}

Outcome FinishPostActions(FullUpdate&) {
    UPDTFinishPostActions();
    return std::nullopt;
}

// 10. Done.
Outcome Complete(FullUpdate& u) {
    u.letter = u.ctx.finalLetterS ? 'S' : 'R';
    UPDTSetProgress(u.letter, 0);
    LOG_E("%s", kCompleted);
    UPDTLog(kCompleted);
    return std::nullopt;
}

// 11. Only a completed update raises the rollback floor to its patch's
// counter. A floor left lower is not a failed update (nothing is undone)
// but is not a silent success either: its own status and letter.
Outcome RaiseRollbackFloor(FullUpdate& u) {
    if (int status = UPDTRaiseRollbackFloor(u.auth)) return Failure{status, UPDT_FLOOR_LETTER, ExitAt::kFloorNotRaised};
    return std::nullopt;
}

using Stage = Outcome (*)(FullUpdate&);
constexpr Stage kStages[] = {
    SaveDirectory,    EnterPatchDirectory, AuthenticatePatch, Admit,       RunPatchTool,      UpdateBootMedia,
    BeginCopy,        MakeRecoveryCopy,    StageArchives,     DownloadFirmware, CopySasTool,   FinishPostActions,
    Complete,         RaiseRollbackFloor,
};

// The late path: the previous boot images back from the backup directory
// and the staged archives off the volume, unless the boot media were left
// alone or it is a group update. This is the one place the rollback is
// decided. false when the boot partition could not be mounted: the backup
// directory then stays.
bool RollBack(const FullUpdate& u) {
    if (u.bootSkipped || u.ctx.group) return true;
    if (UPDTBootRollback(u.ctx, u.boot.rgBootPatch, UPDT_BOOT_PATCH_COUNT) != 0) return false;
    UPDTRemoveStagedFiles(u.ctx, u.auth.staged);
    return true;
}

// The exit path, from the step the ending stage chose.
int Finish(FullUpdate& u, ExitAt at) {
    // A floor not raised ends as a completed update does, with its status.
    const bool floorNotRaised = at == ExitAt::kFloorNotRaised;
    if (floorNotRaised) at = ExitAt::kBackupRemoval;
    bool removeBackup = at == ExitAt::kBackupRemoval;
    if (at == ExitAt::kLatePath) {
        removeBackup = RollBack(u);
        if (!removeBackup) (void)UPDTBootKeepsBackup(u.ctx, false);
    }
    // The backup stays while the boot partition does not verify: it is
    // then the only good set, and the next run repairs from it.
    if (removeBackup) UPDTRemoveBackupDir(u.ctx, !(at == ExitAt::kBackupRemoval && u.ctx.smallUpdate));

    if (at != ExitAt::kNoSavedDirectory && fchdir(u.savedDir.Get()) != 0) u.status = 2;
    u.savedDir.Reset();

    if (u.status != 0 && !(floorNotRaised && u.status == UPDT_STATUS_FLOOR_NOT_RAISED)) {
        UPDTResetServiceReason();
        char line[64];
        snprintf(line, sizeof line, "Failed to accomplish the update! (errno = %d)", u.status);
        LOG_E("%s", line);
        UPDTLog(line);
    }
    if (UPDTSyncRootFs() != 0) LOG_E("Failed to flush root fs");
    UPDTSyncVolumeFs(u.ctx.volume.c_str());
    UPDTSetProgress(u.letter, -u.status);
    return u.status;
}
}  // namespace

int UPDTRunFullUpdate(UPDT_RUN_CONTEXT& ctx) {
    FullUpdate u(ctx);
    ExitAt at = ExitAt::kBackupRemoval;
    for (Stage stage : kStages) {
        if (Outcome failure = stage(u)) {
            u.status = failure->status;
            u.letter = failure->letter;
            at = failure->exitAt;
            break;
        }
    }
    return Finish(u, at);
}
