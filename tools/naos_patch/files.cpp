/*
 * Reads small inputs under a size limit and puts new files and directories into place in one step.
 * Content is first written under a temporary name in the target's own directory and synced, and
 * only then linked or renamed, so other programs do not meet a half-written result.
 * CheckInterrupted is called just before each such step, the last point at which stopping leaves
 * nothing behind. After a link or a directory rename the parent directory is synced too, to make
 * the name itself durable.
 */
#include "tools/naos_patch/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "corelib/fd_io.h"
#include "corelib/file_rewrite.h"
#include "corelib/temp_file.h"
#include "corelib/unique_fd.h"
#include "tools/naos_patch/cli.h"

namespace naospatch {
namespace {
std::string Why(int err) { return std::strerror(err); }

// A synced temporary file beside path holding content, with mode.
TempFile WriteTemp(const std::string& path, const std::string& content, mode_t mode) {
    // Created in the target's directory because link works only within one file system. fchmod
    // sets exactly the given mode, whatever the umask, and the fsync comes before the file gets
    // its final name.
    TempFile temp;
    if (temp.Create(DirOf(path) + "/.naos-patch.XXXXXX") != 0)
        throw ToolError(kExitFailed, "cannot create a file in " + DirOf(path) + ": " + Why(errno));
    if (WriteAll(temp.Fd(), content) != 0 || fchmod(temp.Fd(), mode) != 0 || fsync(temp.Fd()) != 0)
        throw ToolError(kExitFailed, "cannot write " + path + ": " + Why(errno));
    return temp;
}
}  // namespace

// The limit is tested twice: against the size from fstat, to refuse a big file before reading it,
// and again while reading, since a pipe has no size and a file may grow meanwhile.
std::string ReadSmallFile(const std::string& path, size_t maxBytes, mode_t* pMode) {
    bool isStdin = path == "-";
    const std::string name = isStdin ? "standard input" : path;
    UniqueFd owned;
    int fd = STDIN_FILENO;
    if (isStdin) {
        ClaimStdin("-");
    } else {
        owned.Reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!owned) throw ToolError(kExitInput, "cannot open " + path + ": " + Why(errno));
        fd = owned.Get();
    }
    struct stat st {};
    // Standard input may be a pipe or a terminal; a named input is a file.
    if (fstat(fd, &st) != 0 || (!isStdin && !S_ISREG(st.st_mode)))
        throw ToolError(kExitInput, name + " is not a regular file");
    if (pMode) *pMode = st.st_mode;
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > maxBytes)
        throw ToolError(kExitInput, name + " is larger than " + std::to_string(maxBytes) + " bytes");
    std::string content;
    char buf[65536];
    for (;;) {
        CheckInterrupted();
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ToolError(kExitInput, "cannot read " + name + ": " + Why(errno));
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
        // Tested after each block, so content exceeds the limit by at most one 65536-byte buffer
        // before the call gives up.
        if (content.size() > maxBytes)
            throw ToolError(kExitInput, name + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
    return content;
}

void WriteNewFile(const std::string& path, const std::string& content, mode_t mode) {
    TempFile temp = WriteTemp(path, content, mode);
    CheckInterrupted();   // the last moment to give up: nothing is in place yet
    // link fails with EEXIST where a plain rename would overwrite the existing file.
    if (link(temp.Path().c_str(), path.c_str()) != 0) {
        // Kept at once, because building the message may itself change errno.
        int err = errno;
        if (err == EEXIST) throw ToolError(kExitExists, path + " exists already");
        throw ToolError(kExitFailed, "cannot create " + path + ": " + Why(err));
    }
    SyncDir(DirOf(path));
}

void WriteOutput(const std::string& path, const std::string& content, mode_t mode) {
    if (path != "-") return WriteNewFile(path, content, mode);
    if (WriteAll(STDOUT_FILENO, content) != 0)
        throw ToolError(kExitFailed, std::string("cannot write the standard output: ") + Why(errno));
}

// content must be text without NUL bytes, as it is written as a C string.
void ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
    FileRewrite rewrite;
    if (rewrite.Begin(path.c_str(), nullptr, mode) != 0 || fputs(content.c_str(), rewrite.Stream()) == EOF)
        throw ToolError(kExitFailed, "cannot replace " + path + ": " + Why(errno));
    CheckInterrupted();   // the rewrite's destructor removes its temporary file
    if (rewrite.Commit() != 0) throw ToolError(kExitFailed, "cannot replace " + path + ": " + Why(errno));
}

void SyncDir(const std::string& dir) {
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fsync(fd.Get()) != 0) throw ToolError(kExitFailed, "cannot sync " + dir + ": " + Why(errno));
}

// "a/b" gives "a", "/b" gives "/", and "b" gives ".". With a trailing slash, "a/b/" gives "a/b".
std::string DirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Output "/srv/p1" with tag "work" makes "/srv/.p1.work.XXXXXX"; mkdtemp replaces the X's inside
// templ, so path_ is taken from it afterwards.
PatchTempDir::PatchTempDir(const std::string& output, const std::string& tag) {
    std::string parent = DirOf(output);
    std::string templ = parent + "/." + std::filesystem::path(output).filename().string() + (tag.empty() ? "" : "." + tag) +
                        ".XXXXXX";
    if (!mkdtemp(templ.data())) throw ToolError(kExitFailed, "cannot create a directory in " + parent + ": " + Why(errno));
    path_ = templ;
}

// An empty path_ means the directory was committed. Removal errors are dropped, as a destructor
// must not throw.
PatchTempDir::~PatchTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void PatchTempDir::CommitAs(const std::string& output) {
    CheckInterrupted();   // the last moment to give up: the patch is not in place yet
    // mkdtemp creates the directory with mode 0700; the finished patch is opened to other readers.
    if (chmod(path_.c_str(), 0755) != 0) throw ToolError(kExitFailed, "chmod " + path_ + ": " + Why(errno));
    SyncDir(path_);
    if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EEXIST) throw ToolError(kExitExists, output + " exists already");
        throw ToolError(kExitFailed, "cannot rename the patch to " + output + ": " + Why(err));
    }
    // Cleared before the last sync, so that the destructor leaves the renamed patch alone even if
    // that sync throws.
    path_.clear();
    SyncDir(DirOf(output));
}

}  // namespace naospatch
