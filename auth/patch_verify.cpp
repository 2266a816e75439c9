/*
 * Decides whether an open patch directory matches its signed manifest and reports the first
 * failure as text. AuthVerifyPatch reads the manifest and the signature file into memory once;
 * parsing and signature checking both work on those bytes. Only after the signature threshold,
 * model and counter pass does Walker look at the directory's entries. It first walks the tree,
 * marking what it accepted in seen_ and seenDirs_, then looks for unmarked listed paths under
 * their staged names. Both stages write into the one AUTH_VERIFY_RESULT, which also holds the
 * manifest that Walker points into.
 */
#include "auth/patch_verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "auth/root_file.h"
#include "auth/signature_file.h"
#include "corelib/root_owned.h"

namespace {
// Newer kernels refuse to run a memory file that was not created executable.
#ifndef MFD_EXEC
constexpr unsigned kMfdExec = 0x0010U;
#else
constexpr unsigned kMfdExec = MFD_EXEC;
#endif
// Walk and CheckStagedTree keep one open descriptor and one stack frame per level, so the depth
// must be bounded. The starting directory is depth 0; depth 256 is still accepted and 257 is
// refused.
constexpr size_t kMaxDepth = 256;
constexpr char kCapabilityXattr[] = "security.capability";

std::string Errno(const std::string& what, int err) { return what + ": " + strerror(err); }

// Reads a whole authentication file of the patch, a regular file reached
// without a link, of at most maxBytes.
bool ReadPatchFile(int dirFd, const char* szName, size_t maxBytes, std::string* pText, std::string* pReason) {
    // O_NOFOLLOW makes a link at this name fail with ELOOP, and O_NONBLOCK keeps the open from
    // hanging on a FIFO with no writer; the kind is checked on the descriptor afterwards.
    UniqueFd fd(openat(dirFd, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        *pReason = err == ELOOP ? std::string(szName) + " is a link" : Errno(szName, err);
        return false;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        *pReason = Errno(szName, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *pReason = std::string(szName) + " is not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        *pReason = std::string(szName) + " is larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    // One byte more than fstat reported: a file of 100 bytes gets a buffer of 101. If unchanged,
    // it ends with got at 100 and a zero read, while filling byte 101 proves that it grew.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd.Get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            *pReason = Errno(szName, errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got == text.size()) {
            *pReason = std::string(szName) + " grew while it was read";
            return false;
        }
    }
    text.resize(got);
    *pText = std::move(text);
    return true;
}

// Why the entry may not be in a patch whatever its manifest says (empty
// when it may): set-uid, set-gid and sticky bits, and file capabilities,
// which would make a program more than what runs it.
std::string SpecialBits(int fd, const struct stat& st) {
    std::string bits;
    for (auto [bit, name] : {std::pair<mode_t, const char*>{S_ISUID, "set-uid"}, {S_ISGID, "set-gid"}, {S_ISVTX, "sticky"}})
        if (st.st_mode & bit) bits += std::string(bits.empty() ? "" : ", ") + name;
    if (!bits.empty()) return "is " + bits;
    // Size 0 asks only for the attribute's length, so a non-negative answer means it exists.
    // ENODATA means there is none and ENOTSUP that the file system has no such attributes; another
    // error counts as a finding, since the absence of capabilities was not shown.
    if (fgetxattr(fd, kCapabilityXattr, nullptr, 0) >= 0) return "has file capabilities";
    if (errno != ENODATA && errno != ENOTSUP) return Errno("has capabilities that cannot be read", errno);
    return {};
}

// Walks the patch directory against the manifest: every entry must be
// listed (a directory in version 2 by its own line, in version 1 by a
// listed file below it), of its listed kind and, in version 2, mode.
class Walker {
public:
    // listed_ keeps pointers into manifest.files, and options and result are held by reference, so
    // all three must outlive the walker and the entry vector must not change meanwhile.
    Walker(const AUTH_MANIFEST& manifest, const AUTH_VERIFY_OPTIONS& options, AUTH_VERIFY_RESULT& result)
        : options_(options), result_(result), modes_(manifest.manifestVersion >= 2) {
        for (const AUTH_MANIFEST_ENTRY& e : manifest.files) {
            listed_.emplace(e.path, &e);
            if (modes_) continue;
            // Version 1 derives its allowed directories from the files: "a/b/c.tgz" adds "a/b" and
            // then "a", until the parent is empty. The mode 0 is a filler that CheckMode does not
            // compare while modes_ is false.
            for (std::string_view dir = AuthParentPath(e.path); !dir.empty(); dir = AuthParentPath(dir))
                dirs_.emplace(dir, 0);
        }
        for (const AUTH_MANIFEST_DIR& d : manifest.dirs) dirs_.emplace(d.path, d.mode);
    }

    bool Run(int dirFd) {
        struct stat st {};
        if (fstat(dirFd, &st) != 0) return Fail(Errno("patch directory", errno));
        if (options_.requireRootOwned && !IsRootOnly(st))
            return Fail("the patch directory is not root's or may be written by others");
        // The walk must come first because it fills seen_ and seenDirs_. What is listed but still
        // unmarked afterwards is absent from the patch and is looked for in the staged directory.
        if (!Walk(dirFd, "", 0)) return false;
        for (const auto& [path, entry] : listed_)
            if (!seen_.count(path) && !FindStaged(path)) return false;
        for (const auto& [path, mode] : dirs_)
            if (!seenDirs_.count(path) && !FindStagedDir(path)) return false;
        return true;
    }

private:
    bool Fail(std::string reason) {
        result_.reason = std::move(reason);
        return false;
    }

    // The checks every entry gets on its own descriptor: root's and closed
    // to others (the appliance), no special bits.
    bool CheckEntry(int fd, const struct stat& st, const std::string& what) {
        if (options_.requireRootOwned && !IsRootOnly(st)) return Fail(what + " is not root's or may be written by others");
        std::string special = SpecialBits(fd, st);
        return special.empty() || Fail(what + " " + special);
    }

    // Version 2: the listed mode.
    bool CheckMode(const struct stat& st, const std::string& what, uint32_t listedMode) {
        uint32_t mode = st.st_mode & 07777;
        if (!modes_ || mode == listedMode) return true;
        return Fail(what + " has mode " + AuthModeText(mode) + ", the manifest says " + AuthModeText(listedMode));
    }

    // A directory of the patch, or one that an entry was staged as: listed
    // (its mere existence can be an instruction, "noflashupdate"), root's,
    // nothing special, its listed mode. label names it in reasons.
    bool CheckDirectory(int fd, const std::string& path, const std::string& label) {
        auto dir = dirs_.find(path);
        if (dir == dirs_.end()) return Fail("directory " + label + " is not listed in the manifest");
        struct stat st {};
        if (fstat(fd, &st) != 0) return Fail(Errno("directory " + label, errno));
        if (!CheckEntry(fd, st, "directory " + label) || !CheckMode(st, "directory " + label, dir->second)) return false;
        seenDirs_.emplace(path);
        return true;
    }

    bool Walk(int dirFd, const std::string& prefix, size_t depth) {
        // The names are collected and their stream closed before an entry is opened, so the
        // recursion holds a single descriptor per level. Their sorted order makes the first
        // failure the same on each run over an unchanged tree.
        if (depth > kMaxDepth) return Fail("directory " + prefix + " is nested too deeply");
        std::vector<std::string> names;
        if (!ListNames(dirFd, prefix.empty() ? std::string(".") : prefix, &names)) return false;
        for (const std::string& name : names) {
            std::string path = prefix.empty() ? name : prefix + "/" + name;
            bool authFile = prefix.empty() && (name == AUTH_MANIFEST_FILE || name == AUTH_SIGNATURE_FILE);
            struct stat st {};
            // This stat only picks the branch. The entry can change before it is opened, so
            // CheckDirectory and CheckFile take owner, mode and size from the opened descriptor.
            if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Errno("file " + path, errno));
            if (S_ISDIR(st.st_mode) && !authFile && !listed_.count(path)) {
                if (!EnterDirectory(dirFd, name, path, depth)) return false;
                continue;
            }
            if (!S_ISREG(st.st_mode)) return Fail("file " + path + " is not a regular file");
            if (authFile) {
                if (!CheckAuthFile(dirFd, name)) return false;
                continue;
            }
            if (!CheckFile(dirFd, name, path)) return false;
        }
        return true;
    }

    // The names of the open directory dirFd (not "." and ".."), sorted.
    bool ListNames(int dirFd, const std::string& label, std::vector<std::string>* pNames) {
        // A fresh open of "." has its own read position, which a duplicate of dirFd would share.
        // closedir closes this descriptor and leaves the caller's open.
        int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Fail(Errno("directory " + label, errno));
        std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
        if (!dir) {
            close(fd);
            return Fail(Errno("directory " + label, errno));
        }
        // readdir returns null both at the end and on error, and only errno tells them apart, so
        // it has to be zero before the loop. Otherwise a failed read could pass for the end and
        // leave entries unchecked.
        errno = 0;
        while (struct dirent* ent = readdir(dir.get())) {
            if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) pNames->emplace_back(ent->d_name);
        }
        if (errno != 0) return Fail(Errno("directory " + label, errno));
        std::sort(pNames->begin(), pNames->end());
        return true;
    }

    bool EnterDirectory(int dirFd, const std::string& name, const std::string& path, size_t depth) {
        // O_NOFOLLOW with O_DIRECTORY refuses an entry that became a link or a file since Walk
        // looked at it. sub stays open until the walk below returns, since everything there is
        // reached relative to it.
        UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return Fail(Errno("directory " + path, errno));
        if (!CheckDirectory(sub.Get(), path, path)) return false;
        return Walk(sub.Get(), path, depth + 1);
    }

    // The manifest and the signature file are not listed: no mode to
    // compare, the rest as for any entry.
    bool CheckAuthFile(int dirFd, const std::string& name) {
        UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) return Fail(Errno("file " + name, errno));
        struct stat st {};
        if (fstat(fd.Get(), &st) != 0) return Fail(Errno("file " + name, errno));
        return CheckEntry(fd.Get(), st, "file " + name);
    }

    // The staging rule for a listed path: its own entry or the top-level
    // directory entry that holds it (null: none).
    const AUTH_STAGED_NAME* StagedRule(const std::string& path) const {
        const AUTH_STAGED_NAME* rule = nullptr;
        // The slash test keeps matches on whole path components: with "packages" listed,
        // "packages/a.rpm" matches because character 8 is a slash, while "packages2/a.rpm" does
        // not. When several rules match, the last one is used.
        for (const AUTH_STAGED_NAME& r : options_.staged)
            if (path == r.listed || (path.size() > r.listed.size() && path.compare(0, r.listed.size(), r.listed) == 0 &&
                                     path[r.listed.size()] == '/'))
                rule = &r;
        return rule;
    }

    // Checks once the whole tree that a directory entry was staged as.
    bool CheckStagedOnce(const AUTH_STAGED_NAME& rule, bool directory) {
        // result_.staged doubles as the record of finished entries, so a staged directory with
        // many listed files is walked once. The name is added only after its tree has passed.
        if (std::find(result_.staged.begin(), result_.staged.end(), rule.listed) != result_.staged.end()) return true;
        // A moved directory holds nothing the manifest does not list.
        if (directory && !CheckStagedTree(options_.stagedDirFd, rule.staged, rule.listed, 0)) return false;
        result_.staged.push_back(rule.listed);
        return true;
    }

    // A listed directory absent from the patch directory: present only when
    // an earlier run moved the entry that holds it and it is there.
    bool FindStagedDir(const std::string& path) {
        const AUTH_STAGED_NAME* rule = StagedRule(path);
        if (!rule || options_.stagedDirFd < 0) return Fail("directory " + path + " is missing");
        struct stat st {};
        if (fstatat(options_.stagedDirFd, rule->staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return Fail("directory " + path + " is missing");
        if (!CheckStagedOnce(*rule, true)) return false;
        // CheckStagedTree marks each directory it accepts, so after that walk seenDirs_ tells
        // whether this one is really there.
        return seenDirs_.count(path) || Fail("directory " + path + " is missing");
    }

    // A listed file absent from the patch directory: present only when an
    // earlier run moved it to its staged name and it is still those bytes.
    bool FindStaged(const std::string& path) {
        const AUTH_STAGED_NAME* rule = StagedRule(path);
        if (!rule || options_.stagedDirFd < 0) return Fail("file " + path + " is missing");
        // The part of path after the listed name is kept: with "packages" staged as
        // "ArdoUpgradePackages", "packages/a/b.rpm" becomes "ArdoUpgradePackages/a/b.rpm". For a
        // single file such as "hda1.tgz" the rest is empty and the staged name stands alone.
        const std::string staged = rule->staged + path.substr(rule->listed.size());
        const std::string label = path + " (staged as " + staged + ")";
        // Down the staged name's directories, none a link, each root's.
        UniqueFd dir(fcntl(options_.stagedDirFd, F_DUPFD_CLOEXEC, 0));
        // A duplicate, because dir is replaced at each level below and would otherwise close the
        // caller's stagedDirFd.
        if (!dir) return Fail(Errno("file " + label, errno));
        size_t from = 0;
        // For "ArdoUpgradePackages/a/b.rpm" the rounds open "ArdoUpgradePackages" and "a", leaving
        // from at "b.rpm". Going one component at a time makes O_NOFOLLOW cover the whole path,
        // since it guards only the last component of a name.
        for (size_t slash; (slash = staged.find('/', from)) != std::string::npos; from = slash + 1) {
            const std::string name = staged.substr(from, slash - from);
            struct stat st {};
            if (fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Fail(errno == ENOENT ? "file " + path + " is missing" : Errno("file " + label, errno));
            if (!S_ISDIR(st.st_mode)) return Fail("directory " + staged.substr(0, slash) + " is not a directory");
            UniqueFd sub(openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub || fstat(sub.Get(), &st) != 0) return Fail(Errno("file " + label, errno));
            if (options_.requireRootOwned && !IsRootOnly(st))
                return Fail("directory " + staged.substr(0, slash) + " is not root's or may be written by others");
            dir = std::move(sub);
        }
        const std::string name = staged.substr(from);
        struct stat st {};
        if (fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Fail(errno == ENOENT ? "file " + path + " is missing" : Errno("file " + label, errno));
        if (!S_ISREG(st.st_mode)) return Fail("file " + label + " is not a regular file");
        if (!CheckFile(dir.Get(), name, path, label)) return false;
        // The entry holding path is a directory exactly when it is not path itself; only then is
        // there a tree to check for unlisted entries.
        return CheckStagedOnce(*rule, rule->listed != path);
    }

    // Every entry below a staged directory is a listed file of the entry it
    // was moved from, or a listed directory of that entry, checked as in the
    // patch.
    bool CheckStagedTree(int dirFd, const std::string& staged, const std::string& listed, size_t depth) {
        if (depth > kMaxDepth) return Fail("directory " + staged + " is nested too deeply");
        // Below depth 0 dirFd is already the parent, so only the last component is opened:
        // "ArdoUpgradePackages/a" is opened as "a". staged and listed grow side by side, which
        // gives each found entry its manifest path.
        std::string leaf = staged.substr(staged.rfind('/') + 1);
        UniqueFd fd(openat(dirFd, depth == 0 ? staged.c_str() : leaf.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return Fail(Errno("directory " + staged, errno));
        if (!CheckDirectory(fd.Get(), listed, staged)) return false;
        std::vector<std::string> names;
        if (!ListNames(fd.Get(), staged, &names)) return false;
        for (const std::string& name : names) {
            const std::string entry = staged + "/" + name;
            struct stat est {};
            if (fstatat(fd.Get(), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0)
                return Fail(Errno("file " + entry, errno));
            // Subdirectories are judged by CheckDirectory on the way in. For files only kind and
            // listing are tested here; FindStaged has the bytes hashed for listed paths that the
            // patch directory lacked.
            if (S_ISDIR(est.st_mode)) {
                if (!CheckStagedTree(fd.Get(), entry, listed + "/" + name, depth + 1)) return false;
            } else if (!S_ISREG(est.st_mode) || !listed_.count(listed + "/" + name)) {
                return Fail("file " + entry + " in the staged directory is not listed in the manifest as " + listed +
                            "/" + name);
            }
        }
        return true;
    }

    bool CheckFile(int dirFd, const std::string& name, const std::string& path) {
        return CheckFile(dirFd, name, path, path);
    }

    // label names the file in reasons.
    bool CheckFile(int dirFd, const std::string& name, const std::string& path, const std::string& label) {
        auto it = listed_.find(path);
        if (it == listed_.end()) return Fail("file " + path + " is not listed in the manifest");
        const AUTH_MANIFEST_ENTRY& entry = *it->second;
        UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) return Fail(Errno("file " + label, errno));
        struct stat st {};
        if (fstat(fd.Get(), &st) != 0) return Fail(Errno("file " + label, errno));
        if (!S_ISREG(st.st_mode)) return Fail("file " + label + " is not a regular file");
        if (!CheckEntry(fd.Get(), st, "file " + label)) return false;
        if (static_cast<uint64_t>(st.st_size) != entry.size)
            return Fail("file " + label + " has " + std::to_string(st.st_size) + " bytes, the manifest says " +
                        std::to_string(entry.size));
        UniqueFd copy;
        // copy stays empty for other paths, and then -1 is passed to AuthHashFd. Sealing has to be
        // allowed at creation, since F_ADD_SEALS fails on a memory file made without it.
        if (path == options_.capture) {
            copy.Reset(memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec));
            // Kernels that do not know the executable flag answer EINVAL, and the call is repeated
            // without it.
            if (!copy && errno == EINVAL) copy.Reset(memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
            if (!copy) return Fail(Errno("in-memory copy of " + path, errno));
        }
        AuthDigest digest{};
        uint64_t cbRead = 0;
        if (AuthHashFd(fd.Get(), &digest, &cbRead, copy ? copy.Get() : -1, entry.size) != 0)
            return Fail(Errno("file " + label, errno));
        if (cbRead != entry.size)
            return Fail("file " + label + " changed size while it was read");
        if (sodium_memcmp(digest.data(), entry.hash.data(), digest.size()) != 0)
            return Fail("file " + label + " does not match its hash in the manifest");
        if (!CheckMode(st, "file " + label, entry.mode)) return false;
        if (copy) {
            // The seals are added after the last write and before the copy is handed out. From
            // then on neither its bytes nor its length can change, and F_SEAL_SEAL makes the set
            // of seals final.
            if (fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
                return Fail(Errno("sealing the copy of " + path, errno));
            result_.captured = std::move(copy);
        }
        seen_.emplace(path);
        return true;
    }

    const AUTH_VERIFY_OPTIONS& options_;
    AUTH_VERIFY_RESULT& result_;
    const bool modes_;  // version 2: directories and modes are listed
    std::map<std::string, const AUTH_MANIFEST_ENTRY*> listed_;
    std::map<std::string, uint32_t, std::less<>> dirs_;  // allowed directories, with the listed mode
    std::set<std::string> seen_;
    std::set<std::string> seenDirs_;  // in the patch or where they were staged
};

// Step 3: counts the distinct trusted keys with a valid signature.
void CheckSignatures(std::string_view manifestBytes, const std::vector<AUTH_SIGNATURE>& sigs,
                     const AUTH_TRUST_STORE& trust, AUTH_VERIFY_RESULT& result) {
    // Key ids that already gave a valid signature. Valid lines from keys A, A and B get the states
    // kValid, kRepeated and kValid, and validKeys is 2, so one key cannot reach a threshold of 2
    // by signing twice.
    std::vector<std::string> counted;
    for (const AUTH_SIGNATURE& sig : sigs) {
        AUTH_SIG_CHECK check{sig.keyId, AuthSigState::kBadSignature};
        const AUTH_TRUST_KEY* key = AuthTrustedKey(trust, sig.keyId);
        // Revocation is asked first, so a key that is both trusted and revoked is reported as
        // revoked and never counted.
        if (AuthIsRevoked(trust, sig.keyId)) {
            check.state = AuthSigState::kRevoked;
        } else if (!key) {
            check.state = AuthSigState::kUnknownKey;
        } else if (AuthCheckSignature(manifestBytes, sig.signature, key->publicKey)) {
            if (std::find(counted.begin(), counted.end(), sig.keyId) != counted.end()) {
                check.state = AuthSigState::kRepeated;
            } else {
                check.state = AuthSigState::kValid;
                counted.push_back(sig.keyId);
            }
        }
        result.signatures.push_back(check);
    }
    result.validKeys = static_cast<unsigned>(counted.size());
}
}  // namespace

const char* AuthSigStateName(AuthSigState state) {
    switch (state) {
    case AuthSigState::kValid: return "valid";
    case AuthSigState::kRepeated: return "valid, key already counted";
    case AuthSigState::kUnknownKey: return "unknown key";
    case AuthSigState::kRevoked: return "revoked key";
    case AuthSigState::kBadSignature: return "bad signature";
    }
    return "?";
}

// A chain of early returns: ok stays false until the end, and a failure keeps what was filled
// before it, such as the signature states. Model, counter and entries are not compared until the
// manifest's bytes carry enough signatures.
AUTH_VERIFY_RESULT AuthVerifyPatch(int dirFd, const AUTH_VERIFY_OPTIONS& options) {
    AUTH_VERIFY_RESULT result;
    if (!options.trust) {
        result.reason = "no usable trust store";
        return result;
    }
    if (!AuthSodiumReady()) {
        result.reason = "the crypto library cannot start";
        return result;
    }
    std::string manifestBytes, sigBytes, why;
    if (!ReadPatchFile(dirFd, AUTH_MANIFEST_FILE, AUTH_MANIFEST_MAX_BYTES, &manifestBytes, &result.reason)) return result;
    if (!ReadPatchFile(dirFd, AUTH_SIGNATURE_FILE, AUTH_SIGNATURE_MAX_BYTES, &sigBytes, &result.reason)) return result;
    if (!AuthParseManifest(manifestBytes, &result.manifest, &why)) {
        result.reason = std::string(AUTH_MANIFEST_FILE) + " " + why;
        return result;
    }
    // Means parsed, not authentic: it is set before the signatures are checked, so a refused
    // result can carry it too.
    result.manifestRead = true;
    std::vector<AUTH_SIGNATURE> sigs;
    if (!AuthParseSignatures(sigBytes, &sigs, &why)) {
        result.reason = std::string(AUTH_SIGNATURE_FILE) + " " + why;
        return result;
    }

    CheckSignatures(manifestBytes, sigs, *options.trust, result);
    if (result.validKeys < options.trust->threshold) {
        result.reason = "signatures of " + std::to_string(result.validKeys) + " trusted keys, " +
                        std::to_string(options.trust->threshold) + " needed";
        for (const AUTH_SIG_CHECK& check : result.signatures)
            if (check.state != AuthSigState::kValid && check.state != AuthSigState::kRepeated)
                result.reason += "; key " + check.keyId + ": " + AuthSigStateName(check.state);
        return result;
    }

    if (options.model && *options.model != result.manifest.unique) {
        result.reason = "the patch is for model " + result.manifest.unique + ", this system is " + *options.model;
        return result;
    }
    // The floor itself is allowed: with a floor of 7, counter 7 passes and 6 is refused, so the
    // patch that set the floor can run again.
    if (result.manifest.counter < options.floor) {
        result.reason = "counter " + std::to_string(result.manifest.counter) + " is below the rollback floor " +
                        std::to_string(options.floor);
        return result;
    }

    Walker walker(result.manifest, options, result);
    if (!walker.Run(dirFd)) {
        // The copy may have been sealed before a later entry failed; it is dropped so that a
        // refused result does not hand out a file to run.
        result.captured.Reset();
        return result;
    }
    // A successful walk has checked each listed file and captured the one at this path, so an
    // empty captured means that no listed file has it.
    if (!options.capture.empty() && !result.captured) {
        result.reason = "file " + options.capture + " is not listed in the manifest";
        return result;
    }
    result.ok = true;
    return result;
}
