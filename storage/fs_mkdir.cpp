/*
 * Creates a directory path one component at a time, from left to right. ARDOFSMkdirP stats each
 * prefix, removes a non-directory if asked to, then makes the directory and sets its owner. It
 * stops at the first component that fails, and directories made before that stay in place.
 */
#include "storage/fs_mkdir.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "fs_mkdir";

// Sets the umask for its lifetime.
class UmaskScope {
public:
    // The umask belongs to the whole process, so the old one must come back on every return path;
    // the destructor sees to that.
    explicit UmaskScope(bool active) : active_(active) {
        if (active_)
            old_ = umask(0);
    }
    ~UmaskScope() {
        if (active_)
            umask(old_);
    }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    bool active_;
    mode_t old_ = 0;
};

bool IsDir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int ARDOFSMkdirP(const char* szPath, int* pErrPos, int replaceNonDir, uid_t uid, gid_t gid, int mode) {
    if (!szPath || !*szPath) {
        LOG_E("Invaild Argument (%s)=[%d]\n", !szPath ? "((void *)0) != szPath" : "0 != *szPath", 0);
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string path;
    try {
        path = szPath;
    } catch (const std::bad_alloc&) {
        ALIBC_ERR(ALIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const bool chownAsked = !(uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1));
    if (chownAsked) {
        if (uid == static_cast<uid_t>(-1))
            uid = geteuid();
        if (gid == static_cast<gid_t>(-1))
            gid = getegid();
    }
    const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    // With umask 022, mode -1 creates 0755, while mode 0775 gives exactly 0775. Created parents
    // get the same mode; existing directories keep theirs.
    UmaskScope umaskScope(mode != -1);

    const size_t len = path.size();
    size_t pos = path[0] == '/' ? 1 : 0;
    // For "/a//b/" the prefixes are "/a" (end 2) and "/a//b" (end 5); the slash at 3 is skipped,
    // and b counts as last despite the trailing slash. "/" alone has no component and succeeds.
    while (pos < len) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = len;
        if (end == pos) {   // an empty component ("a//b")
            ++pos;
            continue;
        }
        const bool last = path.find_first_not_of('/', end) == std::string::npos;
        const std::string prefix = path.substr(0, end);
        // Sets errno last so that ALIBC_ERR cannot disturb it. For "/a/b/c" failing at b, *pErrPos
        // is 4.
        auto fail = [&](int code, int err) {
            if (pErrPos)
                *pErrPos = static_cast<int>(end);
            ALIBC_ERR(code);
            errno = err;
            return -1;
        };
        struct stat st {};
        bool create = false;
        if (stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                if (!replaceNonDir)
                    return last ? fail(ARDO_ERR_EXISTS_NOT_DIR, EEXIST) : fail(ARDO_ERR_NOT_DIR, ENOTDIR);
                // stat follows a symbolic link but unlink removes the link itself, so the file it
                // points to survives.
                if (unlink(prefix.c_str()) != 0)
                    return fail(ARDO_ERR_MKDIR, errno);
                create = true;
            }
        } else {
            create = true;
        }
        if (create) {
            if (mkdir(prefix.c_str(), dirMode) != 0) {
                // Saved before IsDir, whose stat may overwrite errno.
                int err = errno;
                if (!(err == EEXIST && IsDir(prefix)))   // not made by someone else meanwhile
                    return fail(ARDO_ERR_MKDIR, err);
            } else if (chownAsked && chown(prefix.c_str(), uid, gid) != 0) {
                // A failed chown is logged but does not fail the call. Directories that already
                // existed never get here, so their owner is untouched.
                LOG_E("Failed to chown [%s] to %d:%d, errno=%m", prefix.c_str(), static_cast<int>(uid),
                      static_cast<int>(gid));
            }
        }
        pos = end + 1;
    }
    if (pErrPos)
        *pErrPos = static_cast<int>(len);
    return 0;
}
