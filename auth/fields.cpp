/*
 * Turns bytes into hex and back, reads bounded decimals, and cuts a file into lines and fields,
 * refusing bad input rather than repairing it. The functions keep no state. HexValue alone decides
 * what a hex digit is: AuthIsHex asks it for each character, and AuthUnhex runs AuthIsHex before
 * it decodes. AuthSplitLines yields views, so the text must outlive the lines made from it.
 */
#include "auth/fields.h"

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Upper-case digits give -1 too, so a hash has one accepted spelling.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string AuthHex(const uint8_t* pData, size_t cbData) {
    std::string out;
    out.reserve(cbData * 2);
    for (size_t i = 0; i < cbData; ++i) {
        out.push_back(kDigits[pData[i] >> 4]);
        out.push_back(kDigits[pData[i] & 0xF]);
    }
    return out;
}

bool AuthIsHex(std::string_view text, size_t n) {
    if (text.size() != n) return false;
    for (char c : text)
        if (HexValue(c) < 0) return false;
    return true;
}

bool AuthUnhex(std::string_view text, uint8_t* pOut, size_t cbOut) {
    // Checking everything first leaves pOut untouched on failure and means that neither HexValue
    // below can return -1.
    if (!AuthIsHex(text, cbOut * 2)) return false;
    for (size_t i = 0; i < cbOut; ++i)
        pOut[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
    return true;
}

std::optional<uint64_t> AuthParseDecimal(std::string_view text, size_t maxDigits, uint64_t maxValue) {
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit cannot pass maxValue or wrap. With
        // maxValue 255, "256" fails at the 6, as 25 > (255 - 6) / 10 = 24; "255" passes, as 25 >
        // 25 is false. maxValue must be 9 or more, since the subtraction is unsigned.
        if (value > (maxValue - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool AuthIsDigits(std::string_view text, size_t maxLen) {
    if (text.empty() || text.size() > maxLen) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool AuthIsToken(std::string_view text, size_t maxLen) {
    if (text.empty() || text.size() > maxLen) return false;
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x21) or unsigned (above
    // 0x7E).
    for (char c : text)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

bool AuthSplitLines(std::string_view text, size_t maxLine, size_t maxFileBytes, std::vector<AUTH_LINE>* pLines,
                    std::string* pReason) {
    pLines->clear();
    if (text.size() > maxFileBytes) {
        *pReason = "larger than " + std::to_string(maxFileBytes) + " bytes";
        return false;
    }
    if (text.empty()) {
        *pReason = "empty";
        return false;
    }
    size_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
        ++number;
        const std::string prefix = "line " + std::to_string(number) + ": ";
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            *pReason = prefix + "no LF at the end of the file";
            return false;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.size() + 1 > maxLine) {
            *pReason = prefix + "longer than " + std::to_string(maxLine) + " bytes";
            return false;
        }
        if (line.empty()) {
            *pReason = prefix + "empty line";
            return false;
        }
        AUTH_LINE parsed;
        parsed.number = number;
        size_t fieldStart = 0;
        // i runs one past the last character so that the end of the line closes the last field as
        // a space would. In "a  b" the second space is met at i = 2 = fieldStart, an empty field.
        for (size_t i = 0; i <= line.size(); ++i) {
            if (i < line.size()) {
                char c = line[i];
                if (c == '\r' || c == '\0' || c == '\t') {
                    *pReason = prefix + (c == '\r' ? "CR" : c == '\0' ? "NUL" : "tab") + " byte";
                    return false;
                }
                if (c != ' ') continue;
            }
            if (i == fieldStart) {
                *pReason = prefix + "empty field (spaces must be single, none at the ends)";
                return false;
            }
            parsed.fields.push_back(line.substr(fieldStart, i - fieldStart));
            fieldStart = i + 1;
        }
        // The line was not empty, so parsed has at least one field; AuthParseManifest reads
        // fields[0] relying on that.
        pLines->push_back(std::move(parsed));
        start = end + 1;
    }
    return true;
}
