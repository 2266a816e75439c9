// auth/fields: the strict text pieces shared by the patch authentication
// files (manifest, signature file, trust store, rollback floor): lower-case
// hex, bounded decimals without leading zeros, and the split of a file into
// LF-ended lines of single-space separated fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The largest counter or size a file may state (2^63-1).
inline constexpr uint64_t AUTH_MAX_DECIMAL = 0x7FFFFFFFFFFFFFFFull;

// Lower-case hex of the bytes.
std::string AuthHex(const uint8_t* pData, size_t cbData);

// Exactly 2*cbOut lower-case hex digits into pOut; false otherwise.
[[nodiscard]] bool AuthUnhex(std::string_view text, uint8_t* pOut, size_t cbOut);

// Whether text is exactly n lower-case hex digits.
[[nodiscard]] bool AuthIsHex(std::string_view text, size_t n);

// A decimal of 1..maxDigits digits, without a leading zero unless it is
// "0", at most maxValue; nothing otherwise (never overflows).
[[nodiscard]] std::optional<uint64_t> AuthParseDecimal(std::string_view text, size_t maxDigits = 19,
                                                       uint64_t maxValue = AUTH_MAX_DECIMAL);

// Whether text is 1..maxLen digits (leading zeros allowed).
[[nodiscard]] bool AuthIsDigits(std::string_view text, size_t maxLen);

// Whether every byte is printable and not a space (0x21..0x7E), and text is
// 1..maxLen bytes.
[[nodiscard]] bool AuthIsToken(std::string_view text, size_t maxLen);

// One line split in fields, with its 1-based number.
struct AUTH_LINE {
    size_t number = 0;
    std::vector<std::string_view> fields;
};

// Splits text (views into it) into lines: the text must end with LF, hold no
// CR, NUL or tab, no empty line, no line longer than maxLine bytes with its
// LF, and every field of a line is non-empty (one space between fields, none
// at the start or end). At most maxFileBytes in all. False with a reason
// ("line N: ...") otherwise.
[[nodiscard]] bool AuthSplitLines(std::string_view text, size_t maxLine, size_t maxFileBytes,
                                  std::vector<AUTH_LINE>* pLines, std::string* pReason);
