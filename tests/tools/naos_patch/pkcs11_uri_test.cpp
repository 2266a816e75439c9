// The PKCS#11 URIs that name a key: what each attribute becomes, and the
// refusals with the rule they break.
#include <gtest/gtest.h>

#include <string>

#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/pkcs11_uri.h"

namespace {

using naospatch::ParsePkcs11Uri;
using naospatch::Pkcs11Uri;

// Parses one URI that carries a wide range of path attributes plus a query, then checks it field
// by field. The later parses take one rule each, and `u` is used again at the end to see how a
// parsed key is described.
TEST(Pkcs11Uri, AttributesArePercentDecoded) {
    Pkcs11Uri u = ParsePkcs11Uri(
        "pkcs11:token=Release%20Keys;manufacturer=SoftHSM%20project;serial=9f1c;model=SoftHSM%20v2;"
        "object=k%31;id=%01%A2;type=private;library-manufacturer=SoftHSM;library-description=Implementation%20of%20PKCS11;"
        "library-version=2.6;slot-description=SoftHSM;slot-manufacturer=SoftHSM;slot-id=1388743979"
        "?module-path=/usr/lib/softhsm/libsofthsm2.so");
    EXPECT_EQ(u.token, "Release Keys");
    EXPECT_EQ(u.manufacturer, "SoftHSM project");
    EXPECT_EQ(u.serial, "9f1c");
    EXPECT_EQ(u.model, "SoftHSM v2");
    EXPECT_EQ(u.object, "k1");
    // An id is raw bytes, not text: %01%A2 becomes the two bytes 0x01 0xA2, and upper-case hex
    // digits are taken.
    EXPECT_EQ(u.id, std::string("\x01\xa2", 2));
    // False because each byte of this id was written as %XX. The flag turns true for id=01 below,
    // which parses as the two characters "0" and "1"; the parser records that instead of refusing
    // it.
    EXPECT_FALSE(u.idHasLiteral);
    EXPECT_EQ(u.type, "private");
    EXPECT_EQ(u.libraryManufacturer, "SoftHSM");
    EXPECT_EQ(u.libraryDescription, "Implementation of PKCS11");
    // Major and minor are separate numbers, so 2.6 is (2, 6); a lone 3 below gets minor 0.
    EXPECT_EQ(u.libraryVersion, std::make_pair(2u, 6u));
    EXPECT_EQ(u.slotDescription, "SoftHSM");
    EXPECT_EQ(u.slotManufacturer, "SoftHSM");
    EXPECT_EQ(u.slotId, 1388743979ul);
    EXPECT_EQ(u.modulePath, "/usr/lib/softhsm/libsofthsm2.so");
    // A URI names its module by path or by name, not both, so the other field stays unset.
    EXPECT_FALSE(u.moduleName);

    // Absent attributes match anything; an empty value is a value; the
    // scheme's case does not matter; characters the URI allows stay.
    Pkcs11Uri bare = ParsePkcs11Uri("PKCS11:");
    // These test whether a value is present, not what it holds.
    EXPECT_FALSE(bare.token || bare.object || bare.id || bare.modulePath);
    Pkcs11Uri empty = ParsePkcs11Uri("pkcs11:object=;id=01?module-name=softhsm2");
    // An unset optional does not equal "", so this passes only if object= was recorded as given.
    EXPECT_EQ(empty.object, "");
    EXPECT_EQ(empty.id, "01");
    EXPECT_TRUE(empty.idHasLiteral);
    EXPECT_EQ(empty.moduleName, "softhsm2");
    // In the path only ";" and "?" end a value: a later "=" belongs to it, and so does "&", which
    // separates attributes only in the query.
    EXPECT_EQ(ParsePkcs11Uri("pkcs11:object=a:b@c(d)+e,f=g&h").object, "a:b@c(d)+e,f=g&h");
    EXPECT_EQ(ParsePkcs11Uri("pkcs11:library-version=3").libraryVersion, std::make_pair(3u, 0u));

    // The scheme must stand at the very start, colon included, in any letter case.
    EXPECT_TRUE(naospatch::IsPkcs11Uri("Pkcs11:token=x"));
    EXPECT_FALSE(naospatch::IsPkcs11Uri("./pkcs11:token=x"));
    EXPECT_FALSE(naospatch::IsPkcs11Uri("pkcs11"));
    // The id is encoded again for display with lower-case digits, so %A2 from the input shows as
    // %a2.
    EXPECT_EQ(naospatch::DescribeObject(u), "key \"k1\" (id %01%a2)");
}

TEST(Pkcs11Uri, MalformedOnesAreRefusedWithTheRule) {
    // Each message is a fragment sought within the full error text. Neighbouring rows tell near
    // misses apart: type=cert is a known value that names no key pair, while type=secret is no
    // known value. Version 256 fails because PKCS#11 holds each version part in one byte, 255 at
    // most.
    const struct {
        const char* uri;
        const char* message;
    } cases[] = {
        {"pkcs11:token=a b", "in token, the character byte 0x20 must be written %20"},
        {"pkcs11:object=a/b", "in object, the character \"/\" must be written %2F"},
        {"pkcs11:object=a%2", "in object, \"%\" must be followed by two hex digits"},
        {"pkcs11:object=a%g1", "in object, \"%\" must be followed by two hex digits"},
        {"pkcs11:token=a;token=b", "the attribute token is given twice"},
        {"pkcs11:token=a;;object=b", "an empty attribute in the path"},
        {"pkcs11:token=a;", "an empty attribute in the path"},
        {"pkcs11:token", "\"token\" is not an attribute (name=value)"},
        {"pkcs11:=x", "\"=x\" is not an attribute"},
        {"pkcs11:label=k1", "unknown path attribute label"},
        {"pkcs11:x-vendor=1", "the vendor attribute x-vendor is not known"},
        {"pkcs11:type=cert", "type=cert names no key pair"},
        {"pkcs11:type=secret", "type is private, public, cert, secret-key or data"},
        {"pkcs11:library-version=2.x", "library-version is MAJOR or MAJOR.MINOR"},
        {"pkcs11:library-version=256", "library-version is MAJOR or MAJOR.MINOR"},
        {"pkcs11:slot-id=-1", "slot-id is a decimal number"},
        {"pkcs11:token=a?", "an empty query after \"?\""},
        {"pkcs11:token=a?module-path=softhsm.so", "module-path must be an absolute file name"},
        {"pkcs11:token=a?module-path=/a.so&module-name=b", "module-path and module-name exclude each other"},
        {"pkcs11:token=a?module-name=b&module-name=c", "the attribute module-name is given twice"},
        {"pkcs11:token=a?slot=1", "unknown query attribute slot"},
        {"pkcs11:token=a?module-path=/a b", "in module-path, the character byte 0x20 must be written %20"},
        {"token=a", "does not begin with \"pkcs11:\""},
    };
    for (const auto& c : cases) {
        try {
            ParsePkcs11Uri(c.uri);
            // Reached only if the parser returned; the failure is not fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << c.uri << " was taken";
        } catch (const naospatch::ToolError& e) {
            EXPECT_EQ(e.Status(), naospatch::kExitUsage) << c.uri;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.uri << ": " << e.what();
        }
    }
}

// A PIN never comes from a URI, and the refusal does not show it again.
TEST(Pkcs11Uri, APinIsRefusedWithoutRepeatingIt) {
    // Both URIs contain the digits 73921, once as the PIN itself and once in a file name, so one
    // search below covers both.
    for (const char* uri : {"pkcs11:token=a;object=k1?pin-value=73921", "pkcs11:token=a?pin-source=file:/tmp/73921"}) {
        try {
            ParsePkcs11Uri(uri);
            ADD_FAILURE() << uri << " was taken";
        } catch (const naospatch::ToolError& e) {
            std::string what = e.what();
            EXPECT_EQ(e.Status(), naospatch::kExitUsage);
            EXPECT_NE(what.find("a PIN is never taken from the command line"), std::string::npos) << what;
            EXPECT_NE(what.find("--pin-fd"), std::string::npos) << what;
            // Quoting the URI in the error would copy the PIN to wherever standard error goes.
            EXPECT_EQ(what.find("73921"), std::string::npos) << what;
        }
    }
}

}  // namespace
