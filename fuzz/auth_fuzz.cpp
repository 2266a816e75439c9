// The patch authentication readers: the manifest, the signature file and the
// trust store. Whatever a reader accepts, its writer gives back byte for
// byte (one spelling only), and the fields keep the bounds of the format.
#include <cstddef>
#include <cstdint>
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
        FUZZ_CHECK(m.files.size() <= AUTH_MANIFEST_MAX_FILES && m.unique.size() <= AUTH_UNIQUE_MAX);
        for (size_t i = 0; i < m.files.size(); ++i) {
            FUZZ_CHECK(m.files[i].size <= AUTH_MAX_DECIMAL && AuthIsManifestPath(m.files[i].path));
            FUZZ_CHECK(i == 0 || m.files[i - 1].path < m.files[i].path);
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
