// The run context: what the command line and the environment say about one
// run, built once right after the options are parsed and handed to every mode
// and stage. The texts are the option buffers' contents (cut as the buffers
// cut them); the full update sets the patch directory when it enters it.
#pragma once

#include <cstddef>
#include <string>

// Widths of the option buffers; a longer text is cut to the width less one.
inline constexpr size_t UPDT_VOLUME_SIZE = 32;
inline constexpr size_t UPDT_LANG_SIZE = 8;
inline constexpr size_t UPDT_PROG_PATH_SIZE = 1024;
inline constexpr size_t UPDT_RECOVER_ROOT_SIZE = 32;
inline constexpr size_t UPDT_PATCH_DIR_SIZE = 256;

inline constexpr char UPDT_DEFAULT_VOLUME[] = "/volume1";
inline constexpr char UPDT_DEFAULT_LANG[] = "enu";

// The backup directory of the boot images, on the volume.
inline constexpr char UPDT_BACKUP_DIR_NAME[] = "ardob@ckup";

struct UPDT_RUN_CONTEXT {
    std::string program;                       // the first command-line word
    std::string patchDir;                      // -f, -b, or the directory the full update entered
    std::string volume = UPDT_DEFAULT_VOLUME;  // -v, -r, -d (last wins); "/tmp" by -g on eMMC boot
    std::string lang = UPDT_DEFAULT_LANG;      // -l
    std::string progPath;                      // -p: the program's own path
    std::string recoverRoot;                   // -a
    bool group = false;                        // -g
    bool smallUpdate = false;                  // -r
    bool decompress = false;                   // -x
    bool recoveryCopy = false;                 // -i
    bool finalLetterS = false;                 // -s
    bool emmcBoot = false;                     // "support_emmc_boot"
    bool netInstall = false;                   // "/initrd" is absent

    // szName inside the patch directory.
    std::string PatchPath(const char* szName) const { return patchDir + "/" + szName; }
    // szName on the volume.
    std::string VolumePath(const char* szName) const { return volume + "/" + szName; }
    // The backup directory of the boot images on the volume.
    std::string BackupDir() const;
};
