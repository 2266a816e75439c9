#include "corelib/file_rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "corelib/log.h"
#include "corelib/unique_fd.h"

namespace {
constexpr char kUnit[] = "file_rewrite";

// Longest "<path>.XXXXXX" the rewrite accepts.
constexpr size_t kMaxTempPath = 4095;

// Syncs the directory that holds path, so that the rename survives a crash.
void SyncParentDir(const std::string& path) {
    std::string dir = ".";
    if (auto slash = path.find_last_of('/'); slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    fsync(fd.Get());  // the new content is already in place; nothing to undo
}
}  // namespace

FileRewrite::~FileRewrite() { Discard(); }

void FileRewrite::Discard() {
    if (fp_) {
        fclose(fp_);
        fp_ = nullptr;
    }
    temp_.Remove();
}

int FileRewrite::Begin(const char* szPath, const struct stat* pOriginal, mode_t defaultMode) {
    Discard();
    if (!szPath || !*szPath) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    path_ = szPath;
    std::string tmpl = path_ + ".XXXXXX";
    if (tmpl.size() > kMaxTempPath) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    if (temp_.Create(tmpl) < 0) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    fp_ = fdopen(temp_.Fd(), "w");
    if (!fp_) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        Discard();
        return -1;
    }
    (void)temp_.ReleaseFd();  // the stream owns the descriptor now
    haveOriginal_ = pOriginal != nullptr;
    if (pOriginal) {
        uid_ = pOriginal->st_uid;
        gid_ = pOriginal->st_gid;
        mode_ = pOriginal->st_mode & 07777;
    } else {
        mode_ = defaultMode & 07777;
    }
    return 0;
}

int FileRewrite::Commit() {
    if (!fp_) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int fd = fileno(fp_);
    // Owner before mode (changing the owner clears set-id bits), and both
    // before the sync, so that the file is complete on disk before it moves.
    if (fflush(fp_) != 0 || ferror(fp_) || (haveOriginal_ && fchown(fd, uid_, gid_) != 0) ||
        fchmod(fd, mode_) != 0 || fsync(fd) != 0) {
        ALIBC_ERR(ALIBC_ERR_WRITE);
        Discard();
        return -1;
    }
    int rc = fclose(fp_);
    fp_ = nullptr;
    if (rc != 0) {
        ALIBC_ERR(ALIBC_ERR_WRITE);
        Discard();
        return -1;
    }
    if (rename(temp_.Path().c_str(), path_.c_str()) != 0) {
        ALIBC_ERR(ALIBC_ERR_RENAME);
        Discard();
        return -1;
    }
    temp_.Commit();
    SyncParentDir(path_);
    return 0;
}
