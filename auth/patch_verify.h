// auth/patch_verify: the one decision whether a patch directory is
// authentic, shared by the appliance's updater and the maker's tool. In
// this order, the first failure wins:
//   1. a usable trust store (loaded by the caller);
//   2. "patch.manifest" and "patch.sig" regular files of the directory (not
//      links) that parse;
//   3. valid signatures over the manifest's bytes from distinct trusted,
//      non-revoked keys, at least the threshold;
//   4. the manifest's model equals the installed one;
//   5. the manifest's counter at or above the rollback floor;
//   6. every listed file present as a regular file, reached without links
//      from the directory descriptor, with its size and hash; every listed
//      directory present; nothing unlisted (the two files above aside): a
//      directory is listed by its own line (version 2) or by a listed file
//      below it (version 1); in version 2 each entry's mode is the listed
//      one; no entry set-uid, set-gid, sticky or with file capabilities;
//      the directory, its subdirectories and files root's and closed to
//      group and others. A listed file that is absent from the patch
//      directory counts as present when the caller names a directory that
//      an earlier run of the same patch moved it into (see
//      AUTH_STAGED_NAME) and it is found there under its staged name with
//      the same rules, size and hash; a listed directory likewise, when
//      the entry that holds it was staged and the directory is there.
// Files are hashed through the descriptor they were opened with; a file the
// caller means to run afterwards is copied while it is hashed into a sealed
// in-memory file, so what runs is exactly what was verified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/manifest.h"
#include "auth/trust_store.h"
#include "corelib/unique_fd.h"

// A top-level entry of the patch (a file, or a directory and every listed
// file below it) that the caller's own use of the patch moves out of it,
// and its name in the staged directory. The bytes found there are hashed
// like those in the patch; nothing unlisted counts.
struct AUTH_STAGED_NAME {
    std::string listed;   // "hda1.tgz", "packages"
    std::string staged;   // "ArdoUpgrade.tar.gz", "ArdoUpgradePackages"
};

struct AUTH_VERIFY_OPTIONS {
    const AUTH_TRUST_STORE* trust = nullptr;
    uint64_t floor = 0;
    std::optional<std::string> model;  // the installed "unique"; none: not compared
    bool requireRootOwned = true;      // the appliance; the maker's tool may not
    std::string capture;               // a listed path to keep as a sealed copy (empty: none)
    int stagedDirFd = -1;              // where moved entries are looked for (-1: nowhere)
    std::vector<AUTH_STAGED_NAME> staged;
};

enum class AuthSigState {
    kValid,
    kRepeated,      // a valid signature by a key already counted
    kUnknownKey,
    kRevoked,
    kBadSignature,
};

struct AUTH_SIG_CHECK {
    std::string keyId;
    AuthSigState state = AuthSigState::kBadSignature;
};

struct AUTH_VERIFY_RESULT {
    bool ok = false;
    std::string reason;                       // names the file, key or counter; empty when ok
    bool manifestRead = false;                // manifest below is filled
    AUTH_MANIFEST manifest;
    std::vector<AUTH_SIG_CHECK> signatures;   // one per line of "patch.sig", in its order
    unsigned validKeys = 0;                   // distinct trusted keys with a valid signature
    UniqueFd captured;                        // sealed copy of options.capture, when ok
    std::vector<std::string> staged;          // the entries (AUTH_STAGED_NAME::listed) some of whose
                                              // files were found in the staged directory, not in the patch
};

// Words for a signature state in logs and the tool's output.
const char* AuthSigStateName(AuthSigState state);

// Decides over the open patch directory dirFd (not changed, not closed).
[[nodiscard]] AUTH_VERIFY_RESULT AuthVerifyPatch(int dirFd, const AUTH_VERIFY_OPTIONS& options);
