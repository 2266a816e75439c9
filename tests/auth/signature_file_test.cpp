/*
 * Checks the signature file's text form and the signing functions under it. One test signs, writes
 * and parses back, one pins the key id to a known hash, and the last feeds the parser texts that
 * each depart from the accepted spelling. The parser gets text and no keys, so it judges the form;
 * whether a signature is valid is a separate check.
 */
#include "auth/signature_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/fields.h"
#include "auth/key_id.h"
#include "auth/signing.h"

namespace {

// Placeholders of the right length in lower-case hex: 16 digits for a key id and 128 for a
// signature of 64 bytes. They belong to no key, which parsing cannot notice.
const std::string kId(16, '1');
const std::string kSig(128, 'f');

TEST(SignatureFile, RoundTripsAndSignsTheExactBytes) {
    AUTH_KEY_PAIR pair;
    ASSERT_TRUE(AuthMakeKeyPair(&pair));
    AUTH_SIGNATURE sig;
    ASSERT_TRUE(AuthSign("manifest bytes\n", pair.secretKey, &sig));
    EXPECT_EQ(sig.keyId, AuthKeyId(pair.publicKey));
    EXPECT_TRUE(AuthCheckSignature("manifest bytes\n", sig.signature, pair.publicKey));
    // One space before the line end is enough to make the signature fail, so nothing is normalised
    // before signing.
    EXPECT_FALSE(AuthCheckSignature("manifest bytes \n", sig.signature, pair.publicKey));

    std::string text, why;
    // Writes the same signature twice: a repeat is valid in the file and is left to whoever counts
    // the keys.
    ASSERT_TRUE(AuthWriteSignatures({sig, sig}, &text, &why)) << why;
    std::vector<AUTH_SIGNATURE> back;
    ASSERT_TRUE(AuthParseSignatures(text, &back, &why)) << why;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].keyId, sig.keyId);
    EXPECT_EQ(back[1].signature, sig.signature);
}

TEST(SignatureFile, KeyIdIsTheHashPrefixOfThePublicKey) {
    // BLAKE2b-256 of 32 zero bytes starts with 89eb0d6a8a691dae.
    AuthPublicKey zero{};
    EXPECT_EQ(AuthKeyId(zero), "89471a033a24325a");
}

TEST(SignatureFile, RefusesAnyOtherSpelling) {
    const std::string head = "naos-patch-signatures 1\n";
    const std::string line = "sig " + kId + " " + kSig + "\n";
    // Two equal lines are accepted above, so what is left to refuse here is the number of
    // signatures, 33.
    std::string many = head;
    for (int i = 0; i < 33; ++i) many += line;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"header only", head},
        {"version 2", "naos-patch-signatures 2\n" + line},
        {"no final LF", head + line.substr(0, line.size() - 1)},
        {"CR", head + line.substr(0, line.size() - 1) + "\r\n"},
        {"double space", head + "sig  " + kId + " " + kSig + "\n"},
        {"short key id", head + "sig " + kId.substr(1) + " " + kSig + "\n"},
        {"upper-case signature", head + "sig " + kId + " " + std::string(128, 'F') + "\n"},
        {"short signature", head + "sig " + kId + " " + kSig.substr(2) + "\n"},
        {"extra field", head + "sig " + kId + " " + kSig + " x\n"},
        {"unknown line", head + line + "note\n"},
        {"33 signatures", many},
        {"trailing bytes", head + line + "sig"},
    };
    for (const auto& [what, text] : cases) {
        std::vector<AUTH_SIGNATURE> sigs;
        std::string why;
        EXPECT_FALSE(AuthParseSignatures(text, &sigs, &why)) << what;
        EXPECT_FALSE(why.empty()) << what;
    }
}

}  // namespace
