// Installing the patch's drive compatibility databases where they are newer
// than the installed ones. The patch directory is only read: its archive is
// unpacked into a private working directory of the run, which goes on every
// way out, so that the patch verifies as it was signed after any number of
// runs.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "corelib/file_stream.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/private_dir.h"
#include "corelib/proc_exec.h"
#include "corelib/proc_fork.h"
#include "corelib/tool_paths.h"
#include "disk/disk_compatibility.h"
#include "updater/precheck/checks.h"

namespace {
constexpr char kUnit[] = "updater_util";

constexpr char kArchiveName[] = "DiskCompatibilityDB.tar";
constexpr char kExtractedDir[] = "disk-compatibility";
constexpr char kWorkParent[] = "/tmp";
constexpr char kWorkPrefix[] = "updater-diskdb.";
constexpr char kVersionSuffix[] = ".version";
constexpr char kDbSuffix[] = ".db";
constexpr size_t kPathMax = 1023;
constexpr size_t kBaseNameMax = 127;

// Frees a listing on every path.
class Glob {
public:
    explicit Glob(const std::string& pattern) : status_(glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g_)) {}
    ~Glob() { globfree(&g_); }
    Glob(const Glob&) = delete;
    Glob& operator=(const Glob&) = delete;
    bool ok() const { return status_ == 0; }
    size_t count() const { return g_.gl_pathc; }
    const char* operator[](size_t i) const { return g_.gl_pathv[i]; }

private:
    glob_t g_ = {};
    int status_;
};

// True when the path is missing or a regular file itself (not a link or
// anything else): only such entries of the extracted tree are moved.
bool PlainOrMissing(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// The first decimal number of a version file.
bool ReadVersion(const std::string& path, int* pVersion) {
    UniqueFile fp(fopen(path.c_str(), "re"));
    if (!fp) {
        LOG_E("%s not exist", path.c_str());
        return false;
    }
    if (fscanf(fp.get(), "%d", pVersion) != 1) {
        LOG_E("Fail to fscanf from %s", path.c_str());
        return false;
    }
    return true;
}

bool Move(const std::string& from, const std::string& to) {
    if (ALIBCExecl(kToolMv, ALIBC_PROC_STANDARD, "-f", from.c_str(), to.c_str(), nullptr) == 0) return true;
    LOG_E("mv %s %s failed\n", from.c_str(), to.c_str());
    LOG_E("Fail to update %s with %s", to.c_str(), from.c_str());
    return false;
}

// Installs one database and its version file when the patch's is newer.
void UpdatePair(const std::string& newVersion, const std::string& name) {
    std::string dir = newVersion.substr(0, newVersion.rfind('/'));
    std::string newDb = dir + "/" + name + kDbSuffix;
    std::string oldVersion = std::string(ARDO_DISK_COMPAT_DIR) + name + kVersionSuffix;
    std::string oldDb = std::string(ARDO_DISK_COMPAT_DIR) + name + kDbSuffix;
    if (PathExists(oldVersion.c_str())) {
        int installed = 0;
        int offered = 0;
        if (!ReadVersion(oldVersion, &installed) || !ReadVersion(newVersion, &offered)) return;
        if (installed >= offered) return;
    }
    if (!PlainOrMissing(newVersion) || !PlainOrMissing(newDb)) {
        LOG_E("Not a regular file: %s or %s", newVersion.c_str(), newDb.c_str());
        return;
    }
    bool versionMoved = Move(newVersion, oldVersion);
    if (!Move(newDb, oldDb) && versionMoved) {
        // The old database stays: drop the new version number with it, so
        // that the next run offers this database again.
        if (unlink(oldVersion.c_str()) != 0) LOG_E("Failed to remove %s, errno=%m", oldVersion.c_str());
    }
}
}  // namespace

int UPDTDiskCompatibilityDbUpdate(const char* szPatchDir) {
    // The tools run from "/": a relative patch directory ("." for a program
    // started by its bare name) must not become the root there.
    std::unique_ptr<char, decltype(&free)> real(realpath(szPatchDir ? szPatchDir : ".", nullptr), &free);
    std::string patchDir = real ? real.get() : (szPatchDir ? szPatchDir : ".");
    std::string archive = (patchDir + "/" + kArchiveName).substr(0, kPathMax);
    if (!real || !PathExists(archive.c_str())) {
        LOG_E("%s does not exist", archive.c_str());
        return 0;
    }
    PrivateDir work;
    if (work.Create(kWorkParent, kWorkPrefix) != 0) {
        LOG_E("Failed to make a working directory in %s, errno=%m", kWorkParent);
        return 0;
    }
    // GNU tar keeps every member inside the target directory: leading "/"
    // is dropped, members and link targets holding ".." are refused, and
    // symbolic links that point outside are made only after every file.
    // The files become root's with the run's umask, whatever owner and mode
    // the archive recorded: they are moved into the system as they are.
    int status = ALIBCExecl(kToolTar, ALIBC_PROC_STANDARD, "--no-same-owner", "--no-same-permissions", "-xf",
                            archive.c_str(), "-C", work.Path().c_str(), nullptr);
    if (status != 0) {
        LOG_E("untar fail: %d", status);
        return 0;
    }
    std::string extracted = work.Path() + "/" + kExtractedDir;
    struct stat st;
    if (lstat(extracted.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LOG_E("%s is not a directory", extracted.c_str());
        return 1;
    }
    std::string pattern = extracted + "/*" + kVersionSuffix;
    Glob files(pattern);
    if (!files.ok()) {
        LOG_E("fail to glob %s", pattern.c_str());
        return 1;
    }
    for (size_t i = 0; i < files.count(); ++i) {
        std::string path = files[i];
        std::string base = path.substr(path.rfind('/') + 1).substr(0, kBaseNameMax);
        size_t suffix = base.find(kVersionSuffix);
        if (suffix == std::string::npos) {
            LOG_E("Failed to strstr");
            return 1;
        }
        UpdatePair(path, base.substr(0, suffix));
    }
    return 1;
}
