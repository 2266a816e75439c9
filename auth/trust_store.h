// auth/trust_store: the keys an appliance trusts, "naos-patch-trust 1":
// a threshold (how many distinct trusted keys must sign), the keys with
// their ids, and revoked ids, in that order, at most 64 KiB.
//
//     naos-patch-trust 1
//     threshold <k>              1..32
//     key <keyid> <public>       one or more
//     revoked <keyid>            zero or more
//
// The appliance's store is "/etc.defaults/updater/trust.conf", shipped with
// the installed system (the root archive replaces "/etc.defaults", so an
// update can rotate keys). Its absence means patches are not authenticated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/key_id.h"

inline constexpr char AUTH_TRUST_DIR[] = "/etc.defaults/updater";
inline constexpr char AUTH_TRUST_FILE[] = "/etc.defaults/updater/trust.conf";
inline constexpr size_t AUTH_TRUST_MAX_BYTES = 64 * 1024;
inline constexpr unsigned AUTH_TRUST_MAX_THRESHOLD = 32;

struct AUTH_TRUST_KEY {
    std::string keyId;
    AuthPublicKey publicKey{};
};

struct AUTH_TRUST_STORE {
    unsigned threshold = 1;
    std::vector<AUTH_TRUST_KEY> keys;
    std::vector<std::string> revoked;
};

// Whether keyId is revoked in the store.
[[nodiscard]] bool AuthIsRevoked(const AUTH_TRUST_STORE& store, std::string_view keyId);

// The trusted key of that id that is not revoked, or null.
[[nodiscard]] const AUTH_TRUST_KEY* AuthTrustedKey(const AUTH_TRUST_STORE& store, std::string_view keyId);

// Parses a store; refuses (false with a reason) anything but one valid
// store, a key id that is not its key's, and a store whose threshold exceeds
// its keys that are not revoked (unusable).
[[nodiscard]] bool AuthParseTrustStore(std::string_view text, AUTH_TRUST_STORE* pStore, std::string* pReason);

// The store's bytes; false with a reason when it would not parse back.
[[nodiscard]] bool AuthWriteTrustStore(const AUTH_TRUST_STORE& store, std::string* pText, std::string* pReason);

enum class AuthTrustLoad {
    kAbsent,   // no store: patches are not authenticated
    kLoaded,
    kFailed,   // present but not to be trusted or not usable: fail closed
};

// Loads the appliance's store: absent only on ENOENT of the file; failed
// when it cannot be read, does not parse, is not a regular file of root's
// (a link included), may be written by group or others, or lies in a
// directory that is not root's or may be written by group or others.
[[nodiscard]] AuthTrustLoad AuthLoadTrustStore(AUTH_TRUST_STORE* pStore, std::string* pReason);
