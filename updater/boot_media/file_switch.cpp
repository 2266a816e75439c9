/*
 * Swaps sets of files on a partition through staged copies and renames inside one directory.
 * UPDTStageCopy writes and syncs a copy beside its target; a FileSwitch collects the target paths,
 * and Commit works out the staged names again with UPDTStagedPath, so the naming rule ties the two
 * together. VerifyStaged has to run before Commit, which renames the staged files away. The
 * destructor unlinks what was not committed, and UPDTRemoveStagedLeftovers finds by name what a
 * killed process left.
 */
#include "updater/boot_media/file_switch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "corelib/proc_exec.h"
#include "corelib/remove_tree.h"
#include "corelib/tool_paths.h"
#include "corelib/unique_fd.h"
#include "lib/cksum/cksum_check_dir.h"

namespace {
constexpr std::string_view kStagedPrefix = ".";
constexpr std::string_view kStagedSuffix = ".new";

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can be opened as a
// directory in each case.
std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A staged name, or the temporary file of a rewrite of one (the name and
// ".XXXXXX"): both are left only by a run that died.
bool IsStagedName(std::string_view name) {
    // At least one character must stand between prefix and suffix: ".new" and "..new" (five
    // characters) are not staged names, ".a.new" is.
    if (name.size() <= kStagedPrefix.size() + kStagedSuffix.size() || !name.starts_with(kStagedPrefix)) return false;
    if (name.ends_with(kStagedSuffix)) return true;
    constexpr size_t kRewriteSuffix = 7;   // ".XXXXXX"
    // ".conf.new.Ab12Cd" has 16 characters; without the last 7 it is ".conf.new", which ends in
    // the suffix.
    return name.size() > kRewriteSuffix && name.substr(0, name.size() - kRewriteSuffix).ends_with(kStagedSuffix) &&
           name[name.size() - kRewriteSuffix] == '.';
}

int UnlinkIfPresent(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1; }
}  // namespace

std::string UPDTStagedPath(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t name = slash == std::string::npos ? 0 : slash + 1;
    // "boot/grub/stage2" becomes "boot/grub/.stage2.new". Staying in the same directory keeps the
    // later rename within one file system, which rename() requires.
    return path.substr(0, name) + std::string(kStagedPrefix) + path.substr(name) + std::string(kStagedSuffix);
}

int UPDTRemoveStagedLeftovers(const char* szDir) {
    UniqueFd dirFd(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return errno == ENOENT ? 0 : -1;
    // Names are collected first and removed after closedir, because deleting entries during a
    // readdir scan may change what the scan returns.
    std::set<std::string> names;
    {
        UniqueFd listFd(dup(dirFd.Get()));
        // On success the stream owns the descriptor and closedir closes it, so listFd must let go
        // of it.
        DIR* dir = listFd ? fdopendir(listFd.Get()) : nullptr;
        if (!dir) return -1;
        (void)listFd.Release();
        while (const dirent* e = readdir(dir))
            if (IsStagedName(e->d_name)) names.insert(e->d_name);
        closedir(dir);
    }
    int result = 0;
    // One failure does not stop the rest. Whole trees are removed because the view directory of
    // VerifyStaged, ".verify.new", can be among the names.
    for (const std::string& name : names)
        if (ALIBCRemoveTree((std::string(szDir) + "/" + name).c_str()) != 0) result = -1;
    return result;
}

int UPDTSyncFile(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd && fsync(fd.Get()) == 0 ? 0 : -1;
}

int UPDTSyncDir(const std::string& dir) {
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.Get()) == 0 ? 0 : -1;
}

int UPDTStageCopy(const char* szSource, const std::string& target, const char* szFlag) {
    const std::string staged = UPDTStagedPath(target);
    // The copy makes a new file: never written through whatever a dead run
    // left at the name.
    if (ALIBCRemoveTree(staged.c_str()) != 0) return -1;
    int ret = ALIBCExecl(kToolCp, kCopyFlagsInPatchDir, szFlag, szSource, staged.c_str(), nullptr);
    // A failed copy may be partial; it must not stay under a name that Commit would rename into
    // place.
    if (ret != 0) {
        (void)ALIBCRemoveTree(staged.c_str());
        return ret;
    }
    // The data has to be on disk before the rename, or a power cut could leave the live name
    // pointing at incomplete contents.
    return UPDTSyncFile(staged);
}

FileSwitch::~FileSwitch() {
    if (committed_) return;
    // The cleanup keeps errno, so a caller can still read the reason of a failed Commit after the
    // object is gone. Files already renamed give ENOENT here, which counts as done.
    const int saved = errno;
    for (const std::string& path : replace_) (void)UnlinkIfPresent(UPDTStagedPath(path));
    if (checksumStaged_) (void)UnlinkIfPresent(UPDTStagedPath(checksum_));
    errno = saved;
}

int FileSwitch::VerifyStaged() const {
    if (checksum_.empty() || !checksumStaged_) return -1;
    const std::string dir = DirOf(checksum_);
    // The view lies beside the files because hard links cannot cross file systems, and its name
    // ".verify.new" lets the leftover cleanup find it.
    const std::string view = UPDTStagedPath(dir + "/verify");
    if (ALIBCRemoveTree(view.c_str()) != 0 || mkdir(view.c_str(), 0700) != 0) return -1;
    auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    // Live files with these names are not linked: replaced ones come from their staged copies
    // below, and removed ones must be missing from the view.
    std::set<std::string> switched;
    for (const std::string& path : replace_) switched.insert(base(path));
    for (const std::string& path : remove_) switched.insert(base(path));
    switched.insert(base(checksum_));
    bool linked = true;
    {
        // The files the switch leaves as they are.
        UniqueFd listFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        DIR* d = listFd ? fdopendir(listFd.Get()) : nullptr;
        if (!d) linked = false;
        if (d) (void)listFd.Release();
        while (d && linked) {
            const dirent* e = readdir(d);
            if (!e) break;
            if (e->d_type != DT_REG || IsStagedName(e->d_name) || switched.count(e->d_name)) continue;
            linked = link((dir + "/" + e->d_name).c_str(), (view + "/" + e->d_name).c_str()) == 0;
        }
        if (d) closedir(d);
    }
    // Replacements in other directories stay out of the view, which models only the checksum
    // file's directory.
    for (const std::string& path : replace_)
        if (linked && DirOf(path) == dir) linked = link(UPDTStagedPath(path).c_str(), (view + "/" + base(path)).c_str()) == 0;
    if (linked) linked = link(UPDTStagedPath(checksum_).c_str(), (view + "/" + base(checksum_)).c_str()) == 0;
    const bool verified = linked && ARDOCksumVerifyDir(view.c_str()) == 0;
    const int saved = errno;
    (void)ALIBCRemoveTree(view.c_str());
    errno = saved;
    return verified ? 0 : -1;
}

int FileSwitch::Commit(std::string* pFailed) {
    auto fail = [&](const std::string& path) {
        if (pFailed) *pFailed = path;
        return -1;
    };
    // From here to the last rename: system calls only, nothing that waits.
    if (!checksum_.empty() && UnlinkIfPresent(checksum_) != 0) return fail(checksum_);
    for (const std::string& path : replace_)
        if (rename(UPDTStagedPath(path).c_str(), path.c_str()) != 0) return fail(path);
    for (const std::string& path : remove_)
        if (UnlinkIfPresent(path) != 0) return fail(path);
    if (!checksum_.empty() && checksumStaged_ && rename(UPDTStagedPath(checksum_).c_str(), checksum_.c_str()) != 0)
        return fail(checksum_);
    // Set before the syncs: the staged names are used up by now, so the destructor has nothing to
    // remove even if a sync below fails.
    committed_ = true;

    // The set holds each directory once, however many of its files were switched.
    std::set<std::string> dirs;
    for (const std::string& path : replace_) dirs.insert(DirOf(path));
    for (const std::string& path : remove_) dirs.insert(DirOf(path));
    if (!checksum_.empty()) dirs.insert(DirOf(checksum_));
    for (const std::string& dir : dirs) {
        UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A failure here reports a directory, not a file, and comes when the live names already
        // show the new set.
        if (!fd || fsync(fd.Get()) != 0 || syncfs(fd.Get()) != 0) return fail(dir);
    }
    return 0;
}
