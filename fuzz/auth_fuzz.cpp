// The patch authentication readers: the manifest (versions 1 and 2), the
// signature file and the trust store. Whatever a reader accepts, its writer gives back byte for
// byte (one spelling only), and the fields keep the bounds of the format.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/fields.h"
#include "auth/manifest.h"
#include "auth/signature_file.h"
#include "auth/trust_store.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the reader, so one corpus serves all three.
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string why, back;
    switch (data[0] % 3) {
    case 0: {
        AUTH_MANIFEST m;
        if (!AuthParseManifest(text, &m, &why)) {
            FUZZ_CHECK(!why.empty());
            break;
        }
        FUZZ_CHECK(m.files.size() + m.dirs.size() <= AUTH_MANIFEST_MAX_FILES && m.unique.size() <= AUTH_UNIQUE_MAX);
        FUZZ_CHECK(m.manifestVersion == 1 || m.manifestVersion == 2);
        // Version 1: files only, without modes. Version 2: every entry's
        // parent is a listed directory, no path is both, modes without
        // special bits.
        const bool v2 = m.manifestVersion == 2;
        FUZZ_CHECK(v2 || m.dirs.empty());
        std::set<std::string> dirs;
        for (size_t i = 0; i < m.dirs.size(); ++i) {
            const AUTH_MANIFEST_DIR& d = m.dirs[i];
            FUZZ_CHECK(AuthIsManifestPath(d.path) && d.mode <= 0777);
            FUZZ_CHECK(i == 0 || m.dirs[i - 1].path < d.path);
            std::string_view parent = AuthParentPath(d.path);
            FUZZ_CHECK(parent.empty() || dirs.count(std::string(parent)));
            dirs.insert(d.path);
        }
        for (size_t i = 0; i < m.files.size(); ++i) {
            const AUTH_MANIFEST_ENTRY& f = m.files[i];
            FUZZ_CHECK(f.size <= AUTH_MAX_DECIMAL && AuthIsManifestPath(f.path));
            FUZZ_CHECK(i == 0 || m.files[i - 1].path < f.path);
            FUZZ_CHECK(v2 ? f.mode <= 0777 : f.mode == 0);
            std::string_view parent = AuthParentPath(f.path);
            FUZZ_CHECK(!v2 || ((parent.empty() || dirs.count(std::string(parent))) && !dirs.count(f.path)));
        }
        FUZZ_CHECK(AuthWriteManifest(m, &back, &why));
        FUZZ_CHECK(back == text);
        break;
    }
    case 1: {
        std::vector<AUTH_SIGNATURE> sigs;
        if (!AuthParseSignatures(text, &sigs, &why)) {
            FUZZ_CHECK(!why.empty());
            break;
        }
        FUZZ_CHECK(!sigs.empty() && sigs.size() <= AUTH_SIGNATURE_MAX_LINES);
        FUZZ_CHECK(AuthWriteSignatures(sigs, &back, &why));
        FUZZ_CHECK(back == text);
        break;
    }
    case 2: {
        AUTH_TRUST_STORE store;
        if (!AuthParseTrustStore(text, &store, &why)) {
            FUZZ_CHECK(!why.empty());
            break;
        }
        size_t usable = 0;
        for (const AUTH_TRUST_KEY& key : store.keys) {
            FUZZ_CHECK(AuthKeyId(key.publicKey) == key.keyId);
            usable += !AuthIsRevoked(store, key.keyId);
        }
        FUZZ_CHECK(store.threshold >= 1 && store.threshold <= usable);
        FUZZ_CHECK(AuthWriteTrustStore(store, &back, &why));
        FUZZ_CHECK(back == text);
        break;
    }
    }
    return 0;
}
