// auth/signature_file: the detached signatures of a patch, "patch.sig",
// version 1: 1..32 lines "sig <keyid> <signature>" after the header, LF
// only, one space between fields, at most 8 KiB.
//
//     naos-patch-signatures 1
//     sig <16 hex key id> <128 hex Ed25519 signature>
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/signing.h"

inline constexpr char AUTH_SIGNATURE_FILE[] = "patch.sig";
inline constexpr size_t AUTH_SIGNATURE_MAX_BYTES = 8 * 1024;
inline constexpr size_t AUTH_SIGNATURE_MAX_LINES = 32;

// False with a reason ("line N: ...") for anything but one valid file.
[[nodiscard]] bool AuthParseSignatures(std::string_view text, std::vector<AUTH_SIGNATURE>* pSigs,
                                       std::string* pReason);

// The file's bytes; false with a reason for 0 or more than 32 signatures or
// a malformed key id.
[[nodiscard]] bool AuthWriteSignatures(const std::vector<AUTH_SIGNATURE>& sigs, std::string* pText,
                                       std::string* pReason);
