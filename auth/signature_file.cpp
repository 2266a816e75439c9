/*
 * Converts between the text of the signature file and a list of signatures, checking form only: no
 * signature is verified here against a manifest. Both directions build their result in a local and
 * hand it over at the end, so a failure leaves the caller's output as it was. Repeated key ids
 * pass in both, so the length of a list is not a number of distinct signers.
 */
#include "auth/signature_file.h"

#include "auth/fields.h"

namespace {
constexpr char kHeader[] = "naos-patch-signatures 1";
// "sig " + 16 + " " + 128 + LF
constexpr size_t kMaxLine = 4 + AUTH_KEY_ID_DIGITS + 1 + 2 * AUTH_SIGNATURE_BYTES + 1;
}  // namespace

bool AuthParseSignatures(std::string_view text, std::vector<AUTH_SIGNATURE>* pSigs, std::string* pReason) {
    std::vector<AUTH_LINE> lines;
    if (!AuthSplitLines(text, kMaxLine, AUTH_SIGNATURE_MAX_BYTES, &lines, pReason)) return false;
    if (lines.size() != 0 && (lines[0].fields.size() != 2 || lines[0].fields[0] != "naos-patch-signatures" ||
                              lines[0].fields[1] != "1")) {
        *pReason = "line 1: expected \"" + std::string(kHeader) + "\"";
        return false;
    }
    // The header is among the lines but not in the limit: 33 lines carry 32 signatures and pass,
    // 34 are refused, and a header alone is too few.
    if (lines.size() < 2 || lines.size() - 1 > AUTH_SIGNATURE_MAX_LINES) {
        *pReason = "needs 1 to " + std::to_string(AUTH_SIGNATURE_MAX_LINES) + " signature lines";
        return false;
    }
    std::vector<AUTH_SIGNATURE> sigs;
    for (size_t i = 1; i < lines.size(); ++i) {
        const AUTH_LINE& line = lines[i];
        AUTH_SIGNATURE sig;
        // The field count is tested first, because the later operands index fields 1 and 2.
        if (line.fields.size() != 3 || line.fields[0] != "sig" || !AuthIsHex(line.fields[1], AUTH_KEY_ID_DIGITS) ||
            !AuthUnhex(line.fields[2], sig.signature.data(), sig.signature.size())) {
            *pReason = "line " + std::to_string(line.number) + ": expected \"sig <keyid> <signature>\"";
            return false;
        }
        sig.keyId = line.fields[1];
        sigs.push_back(std::move(sig));
    }
    *pSigs = std::move(sigs);
    return true;
}

bool AuthWriteSignatures(const std::vector<AUTH_SIGNATURE>& sigs, std::string* pText, std::string* pReason) {
    if (sigs.empty() || sigs.size() > AUTH_SIGNATURE_MAX_LINES) {
        *pReason = "needs 1 to " + std::to_string(AUTH_SIGNATURE_MAX_LINES) + " signatures";
        return false;
    }
    std::string text = std::string(kHeader) + "\n";
    for (const AUTH_SIGNATURE& sig : sigs) {
        // The key id is a free string and needs the check; the signature is a fixed-size array, so
        // its hex has the right length.
        if (!AuthIsHex(sig.keyId, AUTH_KEY_ID_DIGITS)) {
            *pReason = "bad key id " + sig.keyId;
            return false;
        }
        text += "sig " + sig.keyId + " " + AuthHex(sig.signature.data(), sig.signature.size()) + "\n";
    }
    *pText = std::move(text);
    return true;
}
