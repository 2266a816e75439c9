#include "updater/boot_media/factory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/boot_lock.h"
#include "boot/boot_mount.h"
#include "corelib/file_key_value.h"
#include "corelib/file_util.h"
#include "corelib/hw_version.h"
#include "corelib/log.h"
#include "corelib/proc_exec.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "lib/cksum/cksum_check_dir.h"
#include "updater/boot_media/checksum_grep.h"
#include "updater/boot_media/file_switch.h"

namespace {
constexpr char kUnit[] = "updater";

// "<function>(<line>): " messages.
#define LOG_FN_E(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

constexpr char kSysVersionFile[] = "/etc.defaults/VERSION";
constexpr char kBuildNumberKey[] = "buildnumber";

constexpr int kAttempts = 5;
constexpr int kHwVersionSize = 32;
constexpr int kValueSize = 1024;
constexpr int kPathSize = 128;
// An installed GRUB version above every valid one: no version comparison
// asks for an update.
constexpr int kGrubUnknownHigh = 9999;
constexpr int kGrubNoStageFile = 5634;
constexpr int kGrubVersionMin = 1;
constexpr int kGrubVersionMax = 99;
// A version file or the factory partition that could not be read.
constexpr int kGrubReadFailed = -2;
// The status logged for a failed replacement in a file.
constexpr int kReplaceFailed = 255;
// The status logged for a switch of staged files that failed.
constexpr int kSwitchFailed = 1;

struct ModelEntry {
    const char* szHwVersion;   // null: any other model
    const char* szStageFile;
    int buildThreshold;
};

// Two legacy models boot from another stage file and need it replaced up to
// a later build.
constexpr ModelEntry kModels[] = {
    {"QN480+", UPDT_GRUB_OLD_MODEL_FILE, 7173},
    {"VT22950pk+", UPDT_GRUB_OLD_MODEL_FILE, 7173},
    {nullptr, UPDT_GRUB_STAGE_FILE, 5634},
};

const ModelEntry& LookUpModel(const char* szHwVersion) {
    for (const ModelEntry& m : kModels)
        if (!m.szHwVersion || strcmp(m.szHwVersion, szHwVersion) == 0) return m;
    return kModels[std::size(kModels) - 1];
}

// A path on the mounted partition, cut like the fixed buffers it fits in.
std::string MountPath(const std::string& rest) {
    std::string path = ARDOBootPath(rest.c_str());
    if (path.size() > kPathSize - 1) path.resize(kPathSize - 1);
    return path;
}

// A GRUB version file's value in 1..99, else def (also without a value;
// *pblRead tells whether the value could be read at all). kGrubReadFailed
// when the file, which exists, cannot be read: an error of the device is
// not taken for a version that asks for nothing.
int ReadGrubVersion(const char* szFile, int def, bool* pblRead) {
    char szValue[kValueSize] = {};
    const int got = ALIBCFileGetKeyValue(szFile, UPDT_GRUB_VERSION_KEY, szValue, sizeof(szValue), 0);
    *pblRead = got > 0;
    if (got < 0 && PathExists(szFile)) return kGrubReadFailed;
    if (!*pblRead) return def;
    int v = atoi(szValue);
    return v >= kGrubVersionMin && v <= kGrubVersionMax ? v : def;
}

// The GRUB version installed on the factory partition. A partition without
// a version file gets the patch's first.
int InstalledGrubVersion() {
    BootMount factory(BootMount::kFactory);
    if (!factory.Mounted()) {
        LOG_E("Failed to mount factory partition");
        return kGrubReadFailed;
    }
    int version = kGrubUnknownHigh;
    std::string path = MountPath(UPDT_GRUB_VER_FILE);
    bool haveFile = true;
    // Only a file that is not there gets the patch's: one that cannot be
    // looked at fails the attempt.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno != ENOENT) {
        LOG_E("Failed to stat %s", path.c_str());
        return kGrubReadFailed;
    }
    if (!PathExists(path.c_str())) {
        LOG_E("GRUB version file %s does not exist", path.c_str());
        if (!PathExists(UPDT_GRUB_VER_FILE)) {
            LOG_E("new GRUB version file does not exist");
            haveFile = false;
        } else {
            FileSwitch sw;
            if (UPDTStageCopy(UPDT_GRUB_VER_FILE, path, "-af") == 0) {
                sw.Replace(path);
                (void)sw.Commit();
            }
        }
    }
    if (haveFile) {
        bool read = false;
        version = ReadGrubVersion(path.c_str(), kGrubUnknownHigh, &read);
        if (!read) LOG_E("Failed to get old GRUB version");
    }
    if (factory.Unmount() != 0) LOG_E("Failed to unlock factory partition");
    return version;
}

// The GRUB version the patch brings, -1 when it has none or an invalid one.
int NewGrubVersion() {
    if (!PathExists(UPDT_GRUB_VER_FILE)) {
        LOG_E("GRUB version file does not exist");
        return -1;
    }
    bool read = false;
    int version = ReadGrubVersion(UPDT_GRUB_VER_FILE, -1, &read);
    if (!read) LOG_E("Failed to get build number");
    return version;
}

// Replaces the GRUB files on the mounted factory partition. 1, or -1 after
// logging the failed step.
int ReplaceGrubFiles(const ModelEntry& model) {
    const bool legacy = model.szHwVersion != nullptr;
    int r = UPDT_GREP_ERROR;
    if (UniqueFd work(UPDTCreateWorkFile(UPDT_GRUB_CKSUM_WORK_FILE)); work)
        r = UPDTGrepLines(model.szStageFile, kArdoCksumFileName, work.Get());
    if (r != 0) {
        LOG_E("Failed to get checksum, Error[%d]", r);
        return -1;
    }
    if (legacy && ALIBCFileReplaceSubStr(UPDT_GRUB_CKSUM_WORK_FILE, UPDT_GRUB_OLD_MODEL_FILE, UPDT_GRUB_STAGE_FILE) < 0) {
        LOG_E("Failed to get checksum at replace step, Error[%d]", kReplaceFailed);
        return -1;
    }
    const std::string grubDir = MountPath(UPDT_GRUB_DIR);
    (void)ALIBCExecl(kToolMkdir, ALIBC_PROC_STANDARD, "-p", grubDir.c_str(), nullptr);
    (void)UPDTRemoveStagedLeftovers(grubDir.c_str());
    (void)UPDTRemoveStagedLeftovers(ARDO_BOOT_MOUNT_POINT);

    // The new files are staged beside the live ones and switched together,
    // the checksum file last, so that GRUB finds a whole set at any instant.
    // A legacy model's stage file arrives under the ordinary name.
    FileSwitch sw;
    const std::string stage = grubDir + UPDT_GRUB_STAGE_FILE;
    r = UPDTStageCopy(model.szStageFile, stage, "-af");
    if (r != 0) {
        LOG_E("Failed to update GRUB, Error[%d]", r);
        return -1;
    }
    sw.Replace(stage);
    const std::string conf = MountPath(std::string(UPDT_GRUB_DIR) + UPDT_GRUB_CONF_FILE);
    if (UPDTStageCopy(conf.c_str(), conf, "-af") != 0 ||
        ALIBCFileReplaceSubStr(UPDTStagedPath(conf).c_str(), "unit=1", "unit=0") < 0) {
        LOG_E("Failed to update GRUB config, Error[%d]", kReplaceFailed);
        return -1;
    }
    sw.Replace(conf);
    const std::string cksum = MountPath(std::string(UPDT_GRUB_DIR) + kArdoCksumFileName);
    r = UPDTStageCopy(UPDT_GRUB_CKSUM_WORK_FILE, cksum, "-af");
    if (r == 0) {
        sw.Checksum(cksum, true);
        if (sw.Commit() != 0) r = kSwitchFailed;
    }
    if (r != 0) {
        LOG_E("Failed to update checksum, Error[%d]", r);
        return -1;
    }
    // The version file follows the files it describes (its result does not
    // count).
    const std::string grubVer = MountPath(UPDT_GRUB_VER_FILE);
    FileSwitch ver;
    if (UPDTStageCopy(UPDT_GRUB_VER_FILE, grubVer, "-f") == 0) {
        ver.Replace(grubVer);
        (void)ver.Commit();
    }
    return 1;
}

}  // namespace

int ARDOFactoryUpdateGrub() {
    int installedGrub = 0;   // 0: not known yet
    if (!PathExists(UPDT_GRUB_STAGE_FILE)) {
        LOG_E("GRUB upgrade needed file %s does not exist", UPDT_GRUB_STAGE_FILE);
        installedGrub = kGrubNoStageFile;
    }
    char szHwVersion[kHwVersionSize] = {};
    if (ALIBCGetHwVersion(szHwVersion, sizeof(szHwVersion)) != 0) {
        LOG_E("Failed to get HW version");
        return 0;
    }
    const ModelEntry& model = LookUpModel(szHwVersion);
    char szBuild[kValueSize] = {};
    if (int got = ALIBCFileGetKeyValue(kSysVersionFile, kBuildNumberKey, szBuild, sizeof(szBuild), 0); got <= 0) {
        LOG_E("Failed to get build number");
        // A record that is there but cannot be read is a failure (tried
        // again), not a decision that cannot be made.
        return got < 0 && PathExists(kSysVersionFile) ? -1 : 0;
    }
    if (installedGrub == 0) installedGrub = InstalledGrubVersion();
    const int newGrub = NewGrubVersion();
    if (installedGrub == kGrubReadFailed || newGrub == kGrubReadFailed) {
        LOG_E("Failed to read the GRUB versions");
        return -1;
    }
    const int build = atoi(szBuild);

    BootMount factory(BootMount::kFactory);
    if (!factory.Mounted()) {
        LOG_E("Failed to mount factory partition");
        return -1;
    }
    int result = 0;
    if (model.buildThreshold > build || installedGrub < newGrub) result = ReplaceGrubFiles(model);
    if (factory.Unmount() != 0) {
        LOG_E("Failed to unlock boot partition");
        return -1;
    }
    return result;
}

int ARDOFactoryVerifyPatch(int bits) {
    if (bits == 0) {
        LOG_FN_E("invalid parameters.");
        return -1;
    }
    if (bits & 1) {
        const std::string grubDir = MountPath(UPDT_GRUB_DIR);
        if (ARDOCksumCheckDir(grubDir.c_str(), 0) != 0) {
            LOG_FN_E("fail to verify checksum.");
            return -1;
        }
    }
    if (bits > 1 && ARDOCksumCheckDir(ARDO_BOOT_MOUNT_POINT, 0) != 0) {
        LOG_FN_E("fail to verify checksum.");
        return -1;
    }
    return 0;
}

int ARDOFactoryUpdate(const UPDT_RUN_CONTEXT& ctx, int* pblStop) {
    if (!pblStop) {
        LOG_E("Error parameter");
        return UPDT_FACTORY_FAILED;
    }
    *pblStop = 0;
    int result = UPDT_FACTORY_FAILED;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int r = ARDOFactoryUpdateGrub();
        if (r == 0) return 0;
        if (r < 0) {
            LOG_I("failed to update factory partition, retry %d", attempt);
            result = r;
            continue;
        }
        BootMount factory(BootMount::kFactory);
        if (!factory.Mounted()) {
            LOG_E("Failed to mount factory partition");
            result = UPDT_FACTORY_FAILED;
            continue;
        }
        if (ARDOFactoryVerifyPatch(r) == 0) return 0;
        (void)factory.Unmount();
        LOG_E("failed to verify images, retry %d", attempt);
        if (ctx.group) {
            *pblStop = 1;
            return UPDT_FACTORY_FAILED;
        }
        result = UPDT_FACTORY_FAILED;
    }
    return result;
}

int ARDOFactoryRefresh() {
    struct Copy {
        const char* szFile;
        std::string target;
    };
    const Copy copies[] = {
        {"rd.gz", MountPath("rd.gz")},
        {"zImage", MountPath("zImage")},
        {UPDT_GRUB_CONF_FILE, MountPath(std::string(UPDT_GRUB_DIR) + UPDT_GRUB_CONF_FILE)},
    };
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool copied = false;
        BootMount factory(BootMount::kFactory);
        if (!factory.Mounted()) {
            LOG_E("Failed to mount factory partition");
        } else {
            (void)UPDTRemoveStagedLeftovers(ARDO_BOOT_MOUNT_POINT);
            (void)UPDTRemoveStagedLeftovers(MountPath(UPDT_GRUB_DIR).c_str());
            // Staged beside the live files, then switched together.
            FileSwitch sw;
            copied = true;
            for (const Copy& c : copies) {
                if (UPDTStageCopy(c.szFile, c.target, "-af") != 0) {
                    LOG_E("Failed to update %s on ardoboot1", c.szFile);
                    copied = false;
                    break;
                }
                sw.Replace(c.target);
            }
            std::string failed;
            if (copied && sw.Commit(&failed) != 0) {
                for (const Copy& c : copies)
                    if (c.target == failed) LOG_E("Failed to update %s on ardoboot1", c.szFile);
                copied = false;
            }
        }
        if (factory.Unmount() != 0) LOG_E("Failed to unlock factory partition");
        if (copied) return 0;
        LOG_I("failed to specially update factory partition, retry %d", attempt);
    }
    LOG_E("fail to specially upgrade factory partition");
    return UPDT_FACTORY_FAILED;
}

int ARDOBiosUpdate() {
    LOG_E("Skip BIOS upgrade with this platform.");
    return 0;
}
