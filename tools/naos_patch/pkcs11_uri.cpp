/*
 * Parses a PKCS#11 URI into the optional fields that the token and key search compares, and writes
 * ids and key names back as text for messages. ParsePkcs11Uri cuts the text at the first question
 * mark, Attributes splits each half into names and raw values, and Decode resolves the percent
 * codes of each value only after that split, so an encoded separator stays part of its value.
 * Whatever is malformed, repeated or unknown ends in a ToolError for wrong usage.
 */
#include "tools/naos_patch/pkcs11_uri.h"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstring>

#include "tools/naos_patch/cli.h"

namespace naospatch {
namespace {

// In lower case, because IsPkcs11Uri lowers only the text it compares with this.
constexpr char kScheme[] = "pkcs11:";
constexpr char kUnreserved[] = "-._~";
constexpr char kPathReserved[] = ":[]@!$'()*+,=&";
// Differs from the path set by the separators: & divides query attributes and so must be encoded
// there, while /, ? and | may stand as they are. A semicolon is in neither set and is written %3B.
constexpr char kQueryReserved[] = ":[]@!$'()*+,=/?|";

// Returns the error instead of throwing it, so that the throw stands at the call and the compiler
// sees that control does not go on from there.
ToolError Bad(const std::string& uri, const std::string& why) {
    return ToolError(kExitUsage, "PKCS#11 URI " + uri + ": " + why);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Allowed(char c, bool query) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the zero that ends the set, so a zero byte has to be ruled out first or it
    // would count as allowed.
    if (c != '\0' && std::strchr(kUnreserved, c)) return true;
    return c != '\0' && std::strchr(query ? kQueryReserved : kPathReserved, c);
}

// The value with its %XX decoded; every other character must be one the
// URI allows there as it is.
std::string Decode(const std::string& uri, const std::string& name, const std::string& raw, bool query,
                   bool* pLiteral) {
    std::string out;
    *pLiteral = false;
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '%') {
            // The length is tested first, so neither digit is read past the end: in "%0" the index
            // 0 + 2 reaches the size 2 and is refused, while "%01" has size 3 and passes.
            if (i + 2 >= raw.size() || HexValue(raw[i + 1]) < 0 || HexValue(raw[i + 2]) < 0)
                throw Bad(uri, "in " + name + ", \"%\" must be followed by two hex digits");
            // The result is a raw byte, not checked further: %1f gives 1 * 16 + 15 = 31. An id may
            // therefore hold any byte, zero included.
            out.push_back(static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2])));
            i += 2;
            continue;
        }
        if (!Allowed(c, query)) {
            char shown[16], code[4];
            if (c > 0x20 && c < 0x7F) snprintf(shown, sizeof shown, "\"%c\"", c);
            else snprintf(shown, sizeof shown, "byte 0x%02X", static_cast<unsigned char>(c));
            snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
            throw Bad(uri, "in " + name + ", the character " + std::string(shown) + " must be written " + code);
        }
        *pLiteral = true;
        out.push_back(c);
    }
    return out;
}

// One or more decimal digits, at most max.
bool Digits(const std::string& text, unsigned long max, unsigned long* pValue) {
    // Ten digits at most keep the sum below 10^10, far from overflowing v, so the comparison with
    // max can wait until the end. Leading zeros count as digits.
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return false;
    *pValue = static_cast<unsigned long>(v);
    return true;
}

// Splits "a=1;b=2" at sep into (name, raw value) pairs.
std::vector<std::pair<std::string, std::string>> Attributes(const std::string& uri, const std::string& part, char sep,
                                                            const char* where) {
    std::vector<std::pair<std::string, std::string>> attrs;
    // An empty part is valid and gives no attributes: "pkcs11:" alone sets no condition and
    // matches every token.
    if (part.empty()) return attrs;
    size_t start = 0;
    for (;;) {
        size_t end = part.find(sep, start);
        std::string attr = part.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Also catches a separator at the end: in "a=1;" the next piece starts at 4, the length of
        // the text, and is empty.
        if (attr.empty()) throw Bad(uri, std::string("an empty attribute in the ") + where);
        // Only the first = divides, so a value may contain more of them: object=a=b has the value
        // a=b.
        size_t eq = attr.find('=');
        if (eq == std::string::npos || eq == 0)
            throw Bad(uri, "\"" + attr + "\" is not an attribute (name=value)");
        std::string name = attr.substr(0, eq);
        for (const auto& a : attrs)
            if (a.first == name) throw Bad(uri, "the attribute " + name + " is given twice");
        attrs.emplace_back(name, attr.substr(eq + 1));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return attrs;
}

}  // namespace

// The scheme of a URI may be written in either case, so PKCS11: is recognized too. The cast keeps
// tolower defined for bytes above 0x7F.
bool IsPkcs11Uri(const std::string& text) {
    constexpr size_t n = sizeof kScheme - 1;
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))) != kScheme[i]) return false;
    return true;
}

Pkcs11Uri ParsePkcs11Uri(const std::string& text) {
    if (!IsPkcs11Uri(text)) throw Bad(text, "does not begin with \"pkcs11:\"");
    Pkcs11Uri uri;
    uri.text = text;
    std::string rest = text.substr(sizeof kScheme - 1);
    // Only the first question mark divides; later ones belong to the query, where they are
    // allowed. Without one, q is npos and path takes the whole rest.
    size_t q = rest.find('?');
    std::string path = rest.substr(0, q), query = q == std::string::npos ? "" : rest.substr(q + 1);
    if (q != std::string::npos && query.empty()) throw Bad(text, "an empty query after \"?\"");

    for (const auto& [name, raw] : Attributes(text, path, ';', "path")) {
        bool literal = false;
        std::string value = Decode(text, name, raw, false, &literal);
        // Sets the field even for an empty value, so "token=" asks for a token with an empty
        // label, unlike leaving the attribute out.
        auto set = [&](std::optional<std::string>& field) { field = value; };
        if (name == "token") set(uri.token);
        else if (name == "manufacturer") set(uri.manufacturer);
        else if (name == "serial") set(uri.serial);
        else if (name == "model") set(uri.model);
        else if (name == "library-manufacturer") set(uri.libraryManufacturer);
        else if (name == "library-description") set(uri.libraryDescription);
        else if (name == "slot-description") set(uri.slotDescription);
        else if (name == "slot-manufacturer") set(uri.slotManufacturer);
        else if (name == "object") set(uri.object);
        else if (name == "library-version") {
            // Without a dot the whole value is the major number and minor stays 0: "2" gives 2.0
            // and "2.40" gives 2 and 40. Each part is at most 255, as PKCS#11 keeps a version in
            // two single bytes.
            size_t dot = value.find('.');
            unsigned long major = 0, minor = 0;
            if (!Digits(value.substr(0, dot), 255, &major) ||
                (dot != std::string::npos && !Digits(value.substr(dot + 1), 255, &minor)))
                throw Bad(text, "library-version is MAJOR or MAJOR.MINOR, numbers from 0 to 255");
            uri.libraryVersion = std::make_pair(static_cast<unsigned>(major), static_cast<unsigned>(minor));
        } else if (name == "slot-id") {
            unsigned long id = 0;
            if (!Digits(value, 0xFFFFFFFFUL, &id)) throw Bad(text, "slot-id is a decimal number");
            uri.slotId = id;
        } else if (name == "id") {
            uri.id = value;
            // Kept so that a failed search can explain that id=01 means two characters and not the
            // byte 01.
            uri.idHasLiteral = literal;
        } else if (name == "type") {
            if (value == "cert" || value == "secret-key" || value == "data")
                throw Bad(text, "type=" + value + " names no key pair; give type=private (or type=public) or leave type out");
            if (value != "private" && value != "public")
                throw Bad(text, "type is private, public, cert, secret-key or data, not \"" + value + "\"");
            uri.type = value;
        } else if (name.rfind("x-", 0) == 0) {
            throw Bad(text, "the vendor attribute " + name + " is not known to naos-patch");
        } else {
            // An unknown name is refused, not skipped: without its condition the URI could match
            // more tokens or keys than its writer meant.
            throw Bad(text, "unknown path attribute " + name);
        }
    }
    for (const auto& [name, raw] : Attributes(text, query, '&', "query")) {
        bool literal = false;
        std::string value = Decode(text, name, raw, true, &literal);
        // Not repeated: the URI would show the PIN once more.
        if (name == "pin-value" || name == "pin-source")
            throw ToolError(kExitUsage, "PKCS#11 URI: a PIN is never taken from the command line (" + name +
                                            "); give it on a descriptor (--pin-fd N) or at the prompt");
        if (name == "module-path") {
            if (value.empty() || value[0] != '/') throw Bad(text, "module-path must be an absolute file name");
            uri.modulePath = value;
        } else if (name == "module-name") {
            if (value.empty()) throw Bad(text, "module-name is empty");
            uri.moduleName = value;
        } else if (name.rfind("x-", 0) == 0) {
            throw Bad(text, "the vendor attribute " + name + " is not known to naos-patch");
        } else {
            throw Bad(text, "unknown query attribute " + name);
        }
    }
    // Can be checked only after the loop, as the two may come in either order.
    if (uri.modulePath && uri.moduleName)
        throw Bad(text, "module-path and module-name exclude each other (a module is one or the other)");
    return uri;
}

// Encodes every byte, printable ones too, so the two characters 01 appear as %30%31 and cannot be
// confused with the byte %01.
std::string PercentEncoded(const std::string& bytes) {
    std::string out;
    char code[4];
    for (char c : bytes) {
        snprintf(code, sizeof code, "%%%02x", static_cast<unsigned char>(c));
        out += code;
    }
    return out;
}

// Names the key by what the URI asked for, not by what the token holds: key "k1" (id %01) with
// both attributes, key id %01 with the id alone, and just key with neither.
std::string DescribeObject(const Pkcs11Uri& uri) {
    std::string d = "key";
    if (uri.object) d += " \"" + *uri.object + "\"";
    if (uri.id) d += (uri.object ? " (id " : " id ") + PercentEncoded(*uri.id) + (uri.object ? ")" : "");
    return d;
}

}  // namespace naospatch
