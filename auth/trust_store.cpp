/*
 * Reads, writes and queries the list of trusted keys. Loading fetches the text through
 * AuthReadRootFile and passes it to the parser, which fills a local store and hands it over only
 * once the whole text and the threshold have been checked. The writer runs its own output through
 * that parser, so the format's rules live in one place. Lookups consult the revocations before the
 * keys.
 */
#include "auth/trust_store.h"

#include <algorithm>

#include "auth/fields.h"
#include "auth/root_file.h"

namespace {
constexpr size_t kMaxLine = 256;

std::string At(const AUTH_LINE& line, const std::string& what) {
    return "line " + std::to_string(line.number) + ": " + what;
}
}  // namespace

bool AuthIsRevoked(const AUTH_TRUST_STORE& store, std::string_view keyId) {
    return std::find(store.revoked.begin(), store.revoked.end(), keyId) != store.revoked.end();
}

// A revoked key gives null just like an unknown one, even if it is still listed. The result points
// into store.keys, so it is valid only while the store lives and that vector is not changed.
const AUTH_TRUST_KEY* AuthTrustedKey(const AUTH_TRUST_STORE& store, std::string_view keyId) {
    if (AuthIsRevoked(store, keyId)) return nullptr;
    for (const AUTH_TRUST_KEY& key : store.keys)
        if (key.keyId == keyId) return &key;
    return nullptr;
}

bool AuthParseTrustStore(std::string_view text, AUTH_TRUST_STORE* pStore, std::string* pReason) {
    std::vector<AUTH_LINE> lines;
    if (!AuthSplitLines(text, kMaxLine, AUTH_TRUST_MAX_BYTES, &lines, pReason)) return false;
    if (lines[0].fields.size() != 2 || lines[0].fields[0] != "naos-patch-trust" || lines[0].fields[1] != "1") {
        *pReason = "line 1: expected \"naos-patch-trust 1\"";
        return false;
    }
    AUTH_TRUST_STORE store;
    if (lines.size() < 2 || lines[1].fields.size() != 2 || lines[1].fields[0] != "threshold") {
        *pReason = "line 2: expected \"threshold <k>\"";
        return false;
    }
    std::optional<uint64_t> k = AuthParseDecimal(lines[1].fields[1], 2, AUTH_TRUST_MAX_THRESHOLD);
    // Zero must be refused here: the count of usable keys at the end could not fall below it, so a
    // store with every key revoked would pass.
    if (!k || *k == 0) {
        *pReason = At(lines[1], "threshold must be 1 to 32");
        return false;
    }
    store.threshold = static_cast<unsigned>(*k);
    // The index is shared by both loops. The first stops at the first line that is not a key, and
    // the second takes the rest, so a key line after a revocation is refused there.
    size_t i = 2;
    for (; i < lines.size() && lines[i].fields[0] == "key"; ++i) {
        const AUTH_LINE& line = lines[i];
        AUTH_TRUST_KEY key;
        if (line.fields.size() != 3 || !AuthIsHex(line.fields[1], AUTH_KEY_ID_DIGITS) ||
            !AuthUnhex(line.fields[2], key.publicKey.data(), key.publicKey.size())) {
            *pReason = At(line, "expected \"key <keyid> <public>\"");
            return false;
        }
        key.keyId = line.fields[1];
        // The id is recomputed from the public key, so a lookup by id cannot return a key filed
        // under another key's id.
        if (AuthKeyId(key.publicKey) != key.keyId) {
            *pReason = At(line, "key id " + key.keyId + " is not the id of its key");
            return false;
        }
        // A repeated key would be counted twice among the usable ones and could make too high a
        // threshold look reachable.
        for (const AUTH_TRUST_KEY& other : store.keys) {
            if (other.keyId == key.keyId) {
                *pReason = At(line, "key " + key.keyId + " repeated");
                return false;
            }
        }
        store.keys.push_back(std::move(key));
    }
    if (store.keys.empty()) {
        *pReason = "line 3: expected \"key <keyid> <public>\"";
        return false;
    }
    for (; i < lines.size(); ++i) {
        const AUTH_LINE& line = lines[i];
        if (line.fields.size() != 2 || line.fields[0] != "revoked" || !AuthIsHex(line.fields[1], AUTH_KEY_ID_DIGITS)) {
            *pReason = At(line, "expected \"revoked <keyid>\"");
            return false;
        }
        if (AuthIsRevoked(store, line.fields[1])) {
            *pReason = At(line, "revocation of " + std::string(line.fields[1]) + " repeated");
            return false;
        }
        // The id need not belong to a listed key; such a revocation is kept and does not lower the
        // usable count.
        store.revoked.emplace_back(line.fields[1]);
    }
    // With threshold 2 and three keys, one revoked leaves 2 and the store is accepted; two revoked
    // leave 1 and it is refused.
    size_t usable = std::count_if(store.keys.begin(), store.keys.end(),
                                  [&](const AUTH_TRUST_KEY& key) { return !AuthIsRevoked(store, key.keyId); });
    if (usable < store.threshold) {
        *pReason = "unusable: threshold " + std::to_string(store.threshold) + " but " + std::to_string(usable) +
                   " keys not revoked";
        return false;
    }
    *pStore = std::move(store);
    return true;
}

bool AuthWriteTrustStore(const AUTH_TRUST_STORE& store, std::string* pText, std::string* pReason) {
    std::string text = "naos-patch-trust 1\nthreshold " + std::to_string(store.threshold) + "\n";
    for (const AUTH_TRUST_KEY& key : store.keys)
        text += "key " + key.keyId + " " + AuthHex(key.publicKey.data(), key.publicKey.size()) + "\n";
    for (const std::string& id : store.revoked) text += "revoked " + id + "\n";
    // What the reader refuses, the writer does not write.
    AUTH_TRUST_STORE check;
    // Catches what the loops above write unchecked, such as a threshold of 0, an empty key list or
    // an id that does not match its key.
    if (!AuthParseTrustStore(text, &check, pReason)) return false;
    *pText = std::move(text);
    return true;
}

AuthTrustLoad AuthLoadTrustStore(AUTH_TRUST_STORE* pStore, std::string* pReason) {
    std::string text;
    switch (AuthReadRootFile(AUTH_TRUST_DIR, AUTH_TRUST_FILE, AUTH_TRUST_MAX_BYTES, &text, pReason)) {
    case AuthRootRead::kAbsent:
        return AuthTrustLoad::kAbsent;
    case AuthRootRead::kFailed:
    case AuthRootRead::kUnreadable:
        return AuthTrustLoad::kFailed;
    case AuthRootRead::kRead:
        break;
    }
    // The parser's reason names just the line, so it goes into a separate string and gets the
    // file's path put in front.
    std::string why;
    if (!AuthParseTrustStore(text, pStore, &why)) {
        *pReason = std::string(AUTH_TRUST_FILE) + " " + why;
        return AuthTrustLoad::kFailed;
    }
    return AuthTrustLoad::kLoaded;
}
