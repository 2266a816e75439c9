/*
 * Checks the trust store's text form in both directions, and the lookups on a parsed store. The
 * writer's output is compared byte for byte and read back, then a table of texts that break one of
 * the rules must be refused with an explanation. The rules cover spelling and order, and also
 * whether the store could ever be satisfied, which the writer has to check as well.
 */
#include "auth/trust_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/fields.h"
#include "auth/signing.h"

namespace {

// Derives the id from the public key, as the parser refuses a key line whose id belongs to another
// key.
AUTH_TRUST_KEY NewKey() {
    AUTH_KEY_PAIR pair;
    EXPECT_TRUE(AuthMakeKeyPair(&pair));
    return {AuthKeyId(pair.publicKey), pair.publicKey};
}

// Builds the line by hand instead of through the writer, so that the expected text is independent
// of the code under test.
std::string KeyLine(const AUTH_TRUST_KEY& k) {
    return "key " + k.keyId + " " + AuthHex(k.publicKey.data(), k.publicKey.size()) + "\n";
}

TEST(TrustStore, RoundTripsAndAnswersForKeys) {
    AUTH_TRUST_KEY k1 = NewKey(), k2 = NewKey(), k3 = NewKey();
    // Three keys with k3 revoked leave two, just enough for the threshold of 2. The second revoked
    // id belongs to none of the keys, which shows that a revocation may name a key the store does
    // not list.
    AUTH_TRUST_STORE store{2, {k1, k2, k3}, {k3.keyId, "0123456789abcdef"}};
    std::string text, why;
    ASSERT_TRUE(AuthWriteTrustStore(store, &text, &why)) << why;
    EXPECT_EQ(text, "naos-patch-trust 1\nthreshold 2\n" + KeyLine(k1) + KeyLine(k2) + KeyLine(k3) + "revoked " +
                        k3.keyId + "\nrevoked 0123456789abcdef\n");
    AUTH_TRUST_STORE back;
    ASSERT_TRUE(AuthParseTrustStore(text, &back, &why)) << why;
    EXPECT_EQ(back.threshold, 2u);
    ASSERT_NE(AuthTrustedKey(back, k2.keyId), nullptr);
    EXPECT_EQ(AuthTrustedKey(back, k2.keyId)->publicKey, k2.publicKey);
    EXPECT_EQ(AuthTrustedKey(back, k3.keyId), nullptr);  // revoked
    EXPECT_TRUE(AuthIsRevoked(back, k3.keyId));
}

TEST(TrustStore, RefusesAnyOtherSpellingAndUnusableStores) {
    AUTH_TRUST_KEY k1 = NewKey(), k2 = NewKey();
    const std::string head = "naos-patch-trust 1\n";
    std::string wrongId = KeyLine(k1);
    // Skips the 4 characters of the word and its space, then replaces the 16 digits of the id: the
    // line now has k2's id before k1's public key.
    wrongId.replace(4, 16, k2.keyId);
    // Numbers have a single spelling, so 01 is refused although it means 1. Of two keys with k2
    // revoked one is left, which cannot meet a threshold of 2. Lines must come as threshold, keys,
    // revocations.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no keys", head + "threshold 1\n"},
        {"no threshold", head + KeyLine(k1)},
        {"threshold 0", head + "threshold 0\n" + KeyLine(k1)},
        {"threshold 33", head + "threshold 33\n" + KeyLine(k1)},
        {"threshold 01", head + "threshold 01\n" + KeyLine(k1)},
        {"threshold above the keys", head + "threshold 2\n" + KeyLine(k1)},
        {"threshold above the keys not revoked",
         head + "threshold 2\n" + KeyLine(k1) + KeyLine(k2) + "revoked " + k2.keyId + "\n"},
        {"key id of another key", head + "threshold 1\n" + wrongId},
        {"key repeated", head + "threshold 1\n" + KeyLine(k1) + KeyLine(k1)},
        {"revocation repeated",
         head + "threshold 1\n" + KeyLine(k1) + "revoked " + k2.keyId + "\nrevoked " + k2.keyId + "\n"},
        {"key after a revocation", head + "threshold 1\n" + KeyLine(k1) + "revoked " + k2.keyId + "\n" + KeyLine(k2)},
        {"threshold after the keys", head + KeyLine(k1) + "threshold 1\n"},
        {"other version", "naos-patch-trust 2\nthreshold 1\n" + KeyLine(k1)},
        {"CR", head + "threshold 1\r\n" + KeyLine(k1)},
        {"no final LF", head + "threshold 1\n" + KeyLine(k1).substr(0, 20)},
        {"upper-case key", head + "threshold 1\nkey " + k1.keyId + " " + std::string(64, 'A') + "\n"},
        {"unknown line", head + "threshold 1\n" + KeyLine(k1) + "comment x\n"},
        {"larger than 64 KiB", head + "threshold 1\n" + KeyLine(k1) + std::string(70000, 'x') + "\n"},
    };
    for (const auto& [what, text] : cases) {
        AUTH_TRUST_STORE store;
        std::string why;
        EXPECT_FALSE(AuthParseTrustStore(text, &store, &why)) << what;
        EXPECT_FALSE(why.empty()) << what;
    }
    // One key cannot meet a threshold of 2, so the writer must refuse the store instead of
    // producing a text that the parser would reject.
    AUTH_TRUST_STORE unusable{2, {k1}, {}};
    std::string text, why;
    EXPECT_FALSE(AuthWriteTrustStore(unusable, &text, &why));
}

}  // namespace
