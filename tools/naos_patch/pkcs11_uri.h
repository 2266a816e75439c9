// PKCS#11 URIs (RFC 7512) that name a key on a token, for example
// "pkcs11:token=release;object=k1?module-path=/usr/lib/softhsm/libsofthsm2.so".
// The path's attributes select the library, slot, token and object; the
// query may name the module. Values are percent-decoded. A PIN is never
// taken from a URI (pin-value, pin-source): it would sit in the shell's
// history and in the process list.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace naospatch {

struct Pkcs11Uri {
    std::string text;   // as given, for messages

    // Library (CK_INFO), slot (CK_SLOT_INFO) and token (CK_TOKEN_INFO)
    // attributes; an absent one matches anything.
    std::optional<std::string> libraryManufacturer, libraryDescription;
    std::optional<std::pair<unsigned, unsigned>> libraryVersion;   // major, minor (0 when not given)
    std::optional<std::string> slotDescription, slotManufacturer;
    std::optional<unsigned long> slotId;
    std::optional<std::string> token, manufacturer, serial, model;

    // The object: its label (CKA_LABEL) and id (CKA_ID, bytes), and the
    // type when given ("private" or "public": the two halves of a pair).
    std::optional<std::string> object;
    std::optional<std::string> id;
    bool idHasLiteral = false;   // the id was written with characters, not only %XX
    std::optional<std::string> type;

    // The module: a library file (module-path, absolute) or the name of one
    // of p11-kit's configured modules (module-name).
    std::optional<std::string> modulePath, moduleName;
};

// Whether text is meant as a PKCS#11 URI (its scheme is "pkcs11:", in any
// case). A key file whose name starts so is given as "./pkcs11:...".
bool IsPkcs11Uri(const std::string& text);

// Parses a URI; ToolError(kExitUsage) naming the attribute and the rule
// for a malformed one, an unknown or repeated attribute, a PIN in the URI.
Pkcs11Uri ParsePkcs11Uri(const std::string& text);

// The URI's object, for messages: `key "k1" (id %01)`.
std::string DescribeObject(const Pkcs11Uri& uri);

// Percent-encodes bytes as the id attribute shows them ("%01%a2").
std::string PercentEncoded(const std::string& bytes);

}  // namespace naospatch
