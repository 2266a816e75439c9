#include "auth/patch_verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
constexpr size_t kMaxDepth = 256;

std::string Errno(const std::string& what, int err) { return what + ": " + strerror(err); }

// Reads a whole authentication file of the patch, a regular file reached
// without a link, of at most maxBytes.
bool ReadPatchFile(int dirFd, const char* szName, size_t maxBytes, std::string* pText, std::string* pReason) {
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

class Walker {
public:
    Walker(const AUTH_MANIFEST& manifest, const AUTH_VERIFY_OPTIONS& options, AUTH_VERIFY_RESULT& result)
        : options_(options), result_(result) {
        for (const AUTH_MANIFEST_ENTRY& e : manifest.files) listed_.emplace(e.path, &e);
    }

    bool Run(int dirFd) {
        struct stat st {};
        if (fstat(dirFd, &st) != 0) return Fail(Errno("patch directory", errno));
        if (options_.requireRootOwned && !IsRootOnly(st))
            return Fail("the patch directory is not root's or may be written by others");
        if (!Walk(dirFd, "", 0)) return false;
        for (const auto& [path, entry] : listed_)
            if (!seen_.count(path) && !FindStaged(path)) return false;
        return true;
    }

private:
    bool Fail(std::string reason) {
        result_.reason = std::move(reason);
        return false;
    }

    bool Walk(int dirFd, const std::string& prefix, size_t depth) {
        if (depth > kMaxDepth) return Fail("directory " + prefix + " is nested too deeply");
        std::vector<std::string> names;
        if (!ListNames(dirFd, prefix.empty() ? std::string(".") : prefix, &names)) return false;
        for (const std::string& name : names) {
            std::string path = prefix.empty() ? name : prefix + "/" + name;
            bool authFile = prefix.empty() && (name == AUTH_MANIFEST_FILE || name == AUTH_SIGNATURE_FILE);
            struct stat st {};
            if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Errno("file " + path, errno));
            if (S_ISDIR(st.st_mode) && !authFile && !listed_.count(path)) {
                if (!EnterDirectory(dirFd, name, path, depth)) return false;
                continue;
            }
            if (!S_ISREG(st.st_mode)) return Fail("file " + path + " is not a regular file");
            if (authFile) {
                if (options_.requireRootOwned && !IsRootOnly(st))
                    return Fail("file " + path + " is not root's or may be written by others");
                continue;
            }
            if (!CheckFile(dirFd, name, path)) return false;
        }
        return true;
    }

    // The names of the open directory dirFd (not "." and ".."), sorted.
    bool ListNames(int dirFd, const std::string& label, std::vector<std::string>* pNames) {
        int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Fail(Errno("directory " + label, errno));
        std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
        if (!dir) {
            close(fd);
            return Fail(Errno("directory " + label, errno));
        }
        errno = 0;
        while (struct dirent* ent = readdir(dir.get())) {
            if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) pNames->emplace_back(ent->d_name);
        }
        if (errno != 0) return Fail(Errno("directory " + label, errno));
        std::sort(pNames->begin(), pNames->end());
        return true;
    }

    bool EnterDirectory(int dirFd, const std::string& name, const std::string& path, size_t depth) {
        UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return Fail(Errno("directory " + path, errno));
        struct stat st {};
        if (fstat(sub.Get(), &st) != 0) return Fail(Errno("directory " + path, errno));
        if (options_.requireRootOwned && !IsRootOnly(st))
            return Fail("directory " + path + " is not root's or may be written by others");
        return Walk(sub.Get(), path, depth + 1);
    }

    // A listed file absent from the patch directory: present only when an
    // earlier run moved it to its staged name and it is still those bytes.
    bool FindStaged(const std::string& path) {
        const AUTH_STAGED_NAME* rule = nullptr;
        for (const AUTH_STAGED_NAME& r : options_.staged)
            if (path == r.listed || (path.size() > r.listed.size() && path.compare(0, r.listed.size(), r.listed) == 0 &&
                                     path[r.listed.size()] == '/'))
                rule = &r;
        if (!rule || options_.stagedDirFd < 0) return Fail("file " + path + " is missing");
        const std::string staged = rule->staged + path.substr(rule->listed.size());
        const std::string label = path + " (staged as " + staged + ")";
        // Down the staged name's directories, none a link, each root's.
        UniqueFd dir(fcntl(options_.stagedDirFd, F_DUPFD_CLOEXEC, 0));
        if (!dir) return Fail(Errno("file " + label, errno));
        size_t from = 0;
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
        if (std::find(result_.staged.begin(), result_.staged.end(), rule->listed) == result_.staged.end()) {
            // A moved directory holds nothing the manifest does not list.
            if (rule->listed != path && !CheckStagedTree(options_.stagedDirFd, rule->staged, rule->listed, 0))
                return false;
            result_.staged.push_back(rule->listed);
        }
        return true;
    }

    // Every entry below a staged directory is a listed file of the entry it
    // was moved from, or a directory of root's on the way to one.
    bool CheckStagedTree(int dirFd, const std::string& staged, const std::string& listed, size_t depth) {
        if (depth > kMaxDepth) return Fail("directory " + staged + " is nested too deeply");
        std::string leaf = staged.substr(staged.rfind('/') + 1);
        UniqueFd fd(openat(dirFd, depth == 0 ? staged.c_str() : leaf.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return Fail(Errno("directory " + staged, errno));
        struct stat st {};
        if (fstat(fd.Get(), &st) != 0) return Fail(Errno("directory " + staged, errno));
        if (options_.requireRootOwned && !IsRootOnly(st))
            return Fail("directory " + staged + " is not root's or may be written by others");
        std::vector<std::string> names;
        if (!ListNames(fd.Get(), staged, &names)) return false;
        for (const std::string& name : names) {
            const std::string entry = staged + "/" + name;
            struct stat est {};
            if (fstatat(fd.Get(), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Errno("file " + entry, errno));
            if (S_ISDIR(est.st_mode)) {
                if (!CheckStagedTree(fd.Get(), entry, listed + "/" + name, depth + 1)) return false;
            } else if (!S_ISREG(est.st_mode) || !listed_.count(listed + "/" + name)) {
                return Fail("file " + entry + " in the staged directory is not listed in the manifest as " + listed +
                            "/" + name);
            }
        }
        return true;
    }

    bool CheckFile(int dirFd, const std::string& name, const std::string& path) { return CheckFile(dirFd, name, path, path); }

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
        if (options_.requireRootOwned && !IsRootOnly(st))
            return Fail("file " + label + " is not root's or may be written by others");
        if (static_cast<uint64_t>(st.st_size) != entry.size)
            return Fail("file " + label + " has " + std::to_string(st.st_size) + " bytes, the manifest says " +
                        std::to_string(entry.size));
        UniqueFd copy;
        if (path == options_.capture) {
            copy.Reset(memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec));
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
        if (copy) {
            if (fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
                return Fail(Errno("sealing the copy of " + path, errno));
            result_.captured = std::move(copy);
        }
        seen_.emplace(path);
        return true;
    }

    const AUTH_VERIFY_OPTIONS& options_;
    AUTH_VERIFY_RESULT& result_;
    std::map<std::string, const AUTH_MANIFEST_ENTRY*> listed_;
    std::set<std::string> seen_;
};

// Step 3: counts the distinct trusted keys with a valid signature.
void CheckSignatures(std::string_view manifestBytes, const std::vector<AUTH_SIGNATURE>& sigs,
                     const AUTH_TRUST_STORE& trust, AUTH_VERIFY_RESULT& result) {
    std::vector<std::string> counted;
    for (const AUTH_SIGNATURE& sig : sigs) {
        AUTH_SIG_CHECK check{sig.keyId, AuthSigState::kBadSignature};
        const AUTH_TRUST_KEY* key = AuthTrustedKey(trust, sig.keyId);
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
    if (result.manifest.counter < options.floor) {
        result.reason = "counter " + std::to_string(result.manifest.counter) + " is below the rollback floor " +
                        std::to_string(options.floor);
        return result;
    }

    Walker walker(result.manifest, options, result);
    if (!walker.Run(dirFd)) {
        result.captured.Reset();
        return result;
    }
    if (!options.capture.empty() && !result.captured) {
        result.reason = "file " + options.capture + " is not listed in the manifest";
        return result;
    }
    result.ok = true;
    return result;
}
