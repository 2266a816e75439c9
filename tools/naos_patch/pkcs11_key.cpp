/*
 * Finds one Ed25519 key on a PKCS#11 token and either signs with it or reads its public half. Both
 * entry points take the same path: Modules loads and initializes the module libraries, OneToken
 * narrows their slots down to a single token, and Session searches that token for the key.
 * TokenSigner also logs in, checks the private key and works out its public key while it is built,
 * so a signature later needs only the open session. A Token points into the list held by Modules
 * and a Session calls through that module's functions, so Modules must outlive both.
 */
#include "tools/naos_patch/pkcs11_key.h"

#include <p11-kit/p11-kit.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/passphrase.h"

namespace naospatch {
namespace {

using Bytes = std::string;
using Point = std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>;

// p11-kit's text for a return value with the raw code in hex behind it, so that a code without a
// text of its own can still be looked up: CKR_PIN_LOCKED ends in (0xa4).
std::string Why(CK_RV rv) {
    char code[24];
    snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(rv));
    return std::string(p11_kit_strerror(rv)) + " (" + code + ")";
}

// p11-kit keeps only the message of its last failed call, so this must be called right after the
// failure, before another p11-kit call replaces it. A null or empty message becomes a fixed text.
std::string LastMessage() {
    const char* m = p11_kit_message();
    return m && *m ? m : "no reason given";
}

// A label in quotes, as a terminal may show it.
std::string Quoted(const std::string& s) {
    std::string out = "\"";
    // Control bytes become ? so that a label read from a token cannot move the cursor or start an
    // escape sequence. The cast matters where char is signed: without it the bytes of a UTF-8
    // character would be negative, count as below 0x20 and be replaced too.
    for (char c : s) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    out.push_back('"');
    return out;
}

// A blank-padded text field of a PKCS#11 information record, unpadded.
template <size_t N>
std::string Field(const unsigned char (&f)[N]) {
    // These fields have a fixed width and no terminating zero, so the length is found from the
    // back: a 32-byte label holding "release" and 25 blanks gives 7 characters. Blanks inside the
    // text stay, and a field of blanks alone gives "".
    size_t n = N;
    while (n > 0 && f[n - 1] == ' ') n--;
    return std::string(reinterpret_cast<const char*>(f), n);
}

// An attribute the URI leaves out matches everything; one given with an empty value matches only
// an empty field.
bool Matches(const std::optional<std::string>& wanted, const std::string& have) { return !wanted || *wanted == have; }

// For a module loaded by its file name. It must be finalized before it is released, so this
// deleter may run only on a module whose initialization succeeded.
struct ReleaseOne {
    void operator()(CK_FUNCTION_LIST* m) const {
        p11_kit_module_finalize(m);
        p11_kit_module_release(m);
    }
};
// For the list of configured modules, which p11-kit loaded and initialized in one call and takes
// down again in one call.
struct ReleaseAll {
    void operator()(CK_FUNCTION_LIST** list) const { p11_kit_modules_finalize_and_release(list); }
};

// Borrowed view of a loaded module: the function list belongs to all_ or one_ in Modules and is
// valid only as long as that object.
struct Module {
    CK_FUNCTION_LIST* functions;
    std::string name;   // p11-kit's name of it, or its file
};

// The modules of one run, initialized; finalized and released when it goes.
class Modules {
public:
    // Settles which modules take part. A file named by the option or by the URI is loaded alone;
    // otherwise p11-kit's configured modules are loaded, and module-name, when given, picks among
    // them. When option and URI both name a file, they must agree to the letter. A throw after
    // loading still releases the modules, since the members that own them are already built.
    Modules(const Pkcs11Uri& uri, const KeyOptions& options) {
        std::string path = options.module;
        if (uri.modulePath) {
            if (!path.empty() && path != *uri.modulePath)
                throw ToolError(kExitUsage, "--module " + path + " and the URI's module-path " + *uri.modulePath + " differ");
            path = *uri.modulePath;
        }
        if (!path.empty()) {
            LoadOne(uri, path);
            return;
        }
        all_.reset(p11_kit_modules_load_and_initialize(0));
        if (!all_) throw ToolError(kExitInput, "cannot load p11-kit's PKCS#11 modules: " + LastMessage());
        std::string names;
        for (CK_FUNCTION_LIST** m = all_.get(); *m; m++) {
            // The name is allocated for the caller, so it is copied and freed at once. Names of
            // modules that do not match are collected as well, for the error message below.
            char* raw = p11_kit_module_get_name(*m);
            std::string name = raw ? raw : "(unnamed)";
            free(raw);
            names += (names.empty() ? "" : ", ") + name;
            if (Matches(uri.moduleName, name)) list_.push_back({*m, name});
        }
        // Without a module-name an empty list is no error here: OneToken then finds no token and
        // reports that.
        if (uri.moduleName && list_.empty())
            throw ToolError(kExitInput, "no PKCS#11 module of p11-kit is named " + *uri.moduleName +
                                            (names.empty() ? " (none is configured)" : " (configured: " + names + ")"));
    }
    const std::vector<Module>& List() const { return list_; }

private:
    // Loads the single module at path, which the constructor has found not to be empty. A URI with
    // both module-path and module-name is already refused by the parser, so the first check is
    // there for module-name together with the --module option.
    void LoadOne(const Pkcs11Uri& uri, const std::string& path) {
        if (uri.moduleName)
            throw ToolError(kExitUsage, "the URI's module-name " + *uri.moduleName + " and the module " + path +
                                            " exclude each other");
        if (path[0] != '/') throw ToolError(kExitUsage, "--module " + path + ": the module is named by an absolute file name");
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw ToolError(kExitInput, "the PKCS#11 module " + path + " is not a file");
        one_.reset(p11_kit_module_load(path.c_str(), 0));
        if (!one_) throw ToolError(kExitInput, "cannot load the PKCS#11 module " + path + ": " + LastMessage());
        CK_RV rv = p11_kit_module_initialize(one_.get());
        if (rv != CKR_OK) {
            // The module is taken out of one_ before it is released: left there, ReleaseOne would
            // finalize a module that was never initialized, and release it a second time.
            p11_kit_module_release(one_.release());
            throw ToolError(kExitInput, "cannot initialize the PKCS#11 module " + path + ": " + Why(rv));
        }
        list_.push_back({one_.get(), path});
    }

    std::unique_ptr<CK_FUNCTION_LIST*, ReleaseAll> all_;
    std::unique_ptr<CK_FUNCTION_LIST, ReleaseOne> one_;
    std::vector<Module> list_;
};

// A slot with the token record read from it. The record is a copy, while module points into the
// list of a Modules object, which does not change once that object is built.
struct Token {
    const Module* module;
    CK_SLOT_ID slot;
    CK_TOKEN_INFO info;
    std::string Label() const { return Field(info.label); }
    std::string Shown() const { return Quoted(Label()).append(" (").append(module->name).append(")"); }
};

// Compares the URI's library attributes with what the module says of itself. The version must
// agree in both parts; library-version=2 was parsed as 2.0 and so does not match a library 2.1.
bool LibraryMatches(const Pkcs11Uri& uri, const CK_INFO& info) {
    return Matches(uri.libraryManufacturer, Field(info.manufacturerID)) &&
           Matches(uri.libraryDescription, Field(info.libraryDescription)) &&
           (!uri.libraryVersion || (uri.libraryVersion->first == info.libraryVersion.major &&
                                    uri.libraryVersion->second == info.libraryVersion.minor));
}

bool TokenMatches(const Pkcs11Uri& uri, const CK_SLOT_INFO& slot, const CK_TOKEN_INFO& token) {
    return Matches(uri.slotDescription, Field(slot.slotDescription)) &&
           Matches(uri.slotManufacturer, Field(slot.manufacturerID)) && Matches(uri.token, Field(token.label)) &&
           Matches(uri.manufacturer, Field(token.manufacturerID)) && Matches(uri.model, Field(token.model)) &&
           Matches(uri.serial, Field(token.serialNumber));
}

// Asks for the number of slots first and then for their ids. If a token is inserted between the
// two calls, the buffer is too small and both are repeated, three rounds at most. The resize
// covers the opposite case, a token removed in between. On failure the list is empty, so that
// module adds no token and the search goes on with the others.
std::vector<CK_SLOT_ID> SlotsWithToken(CK_FUNCTION_LIST* f) {
    for (int attempt = 0; attempt < 3; attempt++) {
        CK_ULONG n = 0;
        if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return {};
        std::vector<CK_SLOT_ID> slots(n);
        CK_RV rv = f->C_GetSlotList(CK_TRUE, slots.data(), &n);
        if (rv == CKR_BUFFER_TOO_SMALL) continue;   // a token came in between
        if (rv != CKR_OK) return {};
        slots.resize(n);
        return slots;
    }
    return {};
}

// The one initialized token the URI names, among every module's slots.
Token OneToken(const Modules& modules, const Pkcs11Uri& uri) {
    std::vector<Token> found;
    std::string present;
    for (const Module& m : modules.List()) {
        CK_INFO info{};
        // A module that cannot describe itself, or is not the library the URI asks for, is passed
        // over without ending the search in the rest.
        if (m.functions->C_GetInfo(&info) != CKR_OK || !LibraryMatches(uri, info)) continue;
        for (CK_SLOT_ID slot : SlotsWithToken(m.functions)) {
            if (uri.slotId && *uri.slotId != slot) continue;
            CK_SLOT_INFO slotInfo{};
            Token t{&m, slot, {}};
            // A token that is not initialized yet holds no keys and has no usable label, so it
            // neither counts as a match nor appears in the messages.
            if (m.functions->C_GetSlotInfo(slot, &slotInfo) != CKR_OK ||
                m.functions->C_GetTokenInfo(slot, &t.info) != CKR_OK || !(t.info.flags & CKF_TOKEN_INITIALIZED))
                continue;
            // Noted before the token attributes are compared, so that the message for a failed
            // match can show the labels that could have been meant.
            present += (present.empty() ? "" : ", ") + t.Shown();
            if (TokenMatches(uri, slotInfo, t.info)) found.push_back(t);
        }
    }
    if (found.empty())
        throw ToolError(kExitKey, "no token matches " + uri.text +
                                      (present.empty() ? " (no token is present)" : " (tokens present: " + present + ")"));
    // Several matches are refused rather than settled by slot order, which could change which key
    // signs from one run to the next.
    if (found.size() > 1) {
        std::string all;
        for (const Token& t : found) all += (all.empty() ? "" : ", ") + t.Shown();
        throw ToolError(kExitKey, std::to_string(found.size()) + " tokens match " + uri.text + ": " + all +
                                      "; name one with token= or serial=");
    }
    return found[0];
}

// A session with a token; logged out and closed when it goes.
class Session {
public:
    explicit Session(const Token& token) : token_(token), f_(token.module->functions) {
        // The flag asks for a read-only session, which is enough to search and sign. If opening
        // fails, the throw leaves the constructor, the destructor does not run, and no invalid
        // handle is closed.
        CK_RV rv = f_->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h_);
        if (rv != CKR_OK) throw ToolError(kExitFailed, "cannot open a session with token " + token.Shown() + ": " + Why(rv));
    }
    ~Session() {
        // Logs out only after a login noted through LoggedIn, and before the session handle is
        // closed, as C_Logout needs that handle.
        if (loggedIn_) f_->C_Logout(h_);
        f_->C_CloseSession(h_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CK_FUNCTION_LIST* F() const { return f_; }
    CK_SESSION_HANDLE H() const { return h_; }
    const Token& TokenOf() const { return token_; }
    void LoggedIn() { loggedIn_ = true; }

    // An attribute's bytes; none when the object lacks it or keeps it secret.
    std::optional<Bytes> Attribute(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) const {
        // With a null pointer the first call only reports the length; the second fills a buffer of
        // that size. An attribute that exists but is empty gives an empty string, not none, and
        // callers that need a value test for both.
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f_->C_GetAttributeValue(h_, obj, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
        Bytes v(a.ulValueLen, '\0');
        a.pValue = v.data();
        if (f_->C_GetAttributeValue(h_, obj, &a, 1) != CKR_OK) return {};
        v.resize(a.ulValueLen);
        return v;
    }
    std::optional<CK_ULONG> Number(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) const {
        auto v = Attribute(obj, type);
        // The module stores the number in the machine's own CK_ULONG, so any other length is
        // refused. It is copied out with memcpy because the bytes of a string need not be aligned
        // for a CK_ULONG.
        if (!v || v->size() != sizeof(CK_ULONG)) return {};
        CK_ULONG n;
        memcpy(&n, v->data(), sizeof n);
        return n;
    }
    // Returns fallback when the attribute is missing or not one byte long, so each caller decides
    // what silence means: a key without CKA_SIGN is tried, one without CKA_ALWAYS_AUTHENTICATE
    // gets no extra login.
    bool Flag(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, bool fallback) const {
        auto v = Attribute(obj, type);
        return v && v->size() == 1 ? (*v)[0] != 0 : fallback;
    }

    // The objects of a class with the given label and id (when given).
    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS cls, const std::optional<Bytes>& label,
                                       const std::optional<Bytes>& id) const {
        // Copies, because the search template takes pointers that are not const; they have to live
        // until C_FindObjectsInit has returned. A label that is given but empty is still a
        // condition, while an absent one adds none.
        Bytes l = label.value_or(""), i = id.value_or("");
        std::vector<CK_ATTRIBUTE> want = {{CKA_CLASS, &cls, sizeof cls}};
        if (label) want.push_back({CKA_LABEL, l.data(), l.size()});
        if (id) want.push_back({CKA_ID, i.data(), i.size()});
        CK_RV rv = f_->C_FindObjectsInit(h_, want.data(), want.size());
        if (rv != CKR_OK) throw ToolError(kExitFailed, "cannot search token " + token_.Shown() + ": " + Why(rv));
        std::vector<CK_OBJECT_HANDLE> found;
        CK_OBJECT_HANDLE batch[16];
        CK_ULONG n = 0;
        // Handles come in batches of up to 16, and a batch of none ends the search. It also stops
        // once 256 or more are held: callers only need to tell none, one and several apart.
        while ((rv = f_->C_FindObjects(h_, batch, 16, &n)) == CKR_OK && n > 0 && found.size() < 256)
            found.insert(found.end(), batch, batch + n);
        // Ends the search before the result is judged, also after a failure: a session runs one
        // search at a time, and the next C_FindObjectsInit would be refused while this one is
        // active.
        f_->C_FindObjectsFinal(h_);
        if (rv != CKR_OK) throw ToolError(kExitFailed, "cannot search token " + token_.Shown() + ": " + Why(rv));
        return found;
    }

    // `key "k1" (id %01) on token "release" (softhsm2)`, without the token
    // when it is said already.
    std::string Describe(CK_OBJECT_HANDLE obj, bool withToken = true) const {
        auto label = Attribute(obj, CKA_LABEL);
        auto id = Attribute(obj, CKA_ID);
        std::string d = "key";
        if (label && !label->empty()) d.append(" ").append(Quoted(*label));
        // The id is shown in the form the URI takes, so it can be copied from a message into id=.
        if (id && !id->empty()) d.append(" (id ").append(PercentEncoded(*id)).append(")");
        return withToken ? d + " on token " + token_.Shown() : d;
    }

private:
    Token token_;
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
    bool loggedIn_ = false;
};

// CKA_EC_PARAMS of Ed25519: the printable string "edwards25519" (PKCS#11
// 3.0, as SoftHSM2 writes it) or the object identifier 1.3.101.112.
const Bytes kEd25519Name = Bytes("\x13\x0c", 2) + "edwards25519";
const Bytes kEd25519Oid("\x06\x03\x2b\x65\x70", 5);
// The two leading bytes are a literal of their own, as in the name of the other curve: written in
// one literal, the hex escape would run on into the e and d of the name, which are hex digits too.
const Bytes kEd448Name = Bytes("\x13\x0a", 2) + "edwards448";
const Bytes kEd448Oid("\x06\x03\x2b\x65\x71", 5);
// The SubjectPublicKeyInfo of an Ed25519 key (RFC 8410), before its 32 bytes.
const Bytes kEd25519Spki("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

// CKK_EC_MONTGOMERY of PKCS#11 3.0, which this header predates.
constexpr CK_KEY_TYPE kMontgomeryKey = 0x41;

// Each text carries its article, because the messages put it straight after "is".
std::string KindOf(CK_KEY_TYPE type) {
    switch (type) {
        case CKK_RSA: return "an RSA key";
        case CKK_EC: return "an ECDSA key";
        case CKK_DSA: return "a DSA key";
        case kMontgomeryKey: return "a Montgomery-curve key (X25519, X448)";
        case CKK_GENERIC_SECRET:
        case CKK_AES: return "a secret key";
        default: {
            char code[24];
            snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(type));
            return std::string("a key of type ") + code;
        }
    }
}

// Why a key object is not an Ed25519 key ("" when it is one, as far as its
// attributes tell; the length of its point tells the rest).
std::string NotEd25519(const Session& s, CK_OBJECT_HANDLE obj) {
    auto type = s.Number(obj, CKA_KEY_TYPE);
    if (!type) return "a key of unknown type";
    if (*type != CKK_EC_EDWARDS) return KindOf(*type);
    auto params = s.Attribute(obj, CKA_EC_PARAMS);
    // A key without readable curve parameters passes here, since some modules may not give them;
    // the length of the public point or the signature then has to show the difference.
    if (!params || *params == kEd25519Name || *params == kEd25519Oid) return "";
    return *params == kEd448Name || *params == kEd448Oid ? "an Ed448 key" : "an Edwards-curve key of an unknown curve";
}

// CKA_EC_POINT of an Ed25519 key: its 32 bytes in a DER octet string, or
// bare (as some modules give it).
std::optional<Point> PointOf(const Bytes& v) {
    Point p{};
    // The wrapped form is 34 bytes, the tag 0x04, the length 32 and the point; the bare form is
    // 32. The total lengths differ, so a bare point that happens to begin with 0x04 is not
    // mistaken for a wrapped one.
    if (v.size() == p.size() + 2 && v[0] == 0x04 && v[1] == static_cast<char>(p.size())) {
        memcpy(p.data(), v.data() + 2, p.size());
        return p;
    }
    if (v.size() == p.size()) {
        memcpy(p.data(), v.data(), p.size());
        return p;
    }
    return {};
}

// The key id is computed from the public key bytes, so the same key has the same id whichever
// object or attribute it was read from.
PublicKey KeyOfPoint(const Point& p) {
    PublicKey key;
    memcpy(key.pk, p.data(), p.size());
    key.keyId = KeyIdOf(key.pk);
    return key;
}

const char kEd25519Only[] = "; naos-patch signs with Ed25519 keys only (CKM_EDDSA)";

// Explains the likely slip when a search by id finds nothing, but only if the id had characters
// written as themselves. For id=%01 the text is empty.
std::string IdHint(const Pkcs11Uri& uri) {
    return uri.id && uri.idHasLiteral
               ? " (an id is bytes, each written %XX: id=%01 is the byte 01, id=01 the two characters \"01\")"
               : "";
}

// The objects found on one token, on one line.
std::string Listed(const Session& s, const std::vector<CK_OBJECT_HANDLE>& objects) {
    std::string all = " on token " + s.TokenOf().Shown() + ":";
    // The last character tells whether an entry came before: the heading ends in a colon, while an
    // entry ends in a letter, a quote or a parenthesis.
    for (CK_OBJECT_HANDLE obj : objects) all.append(all.back() == ':' ? " " : ", ").append(s.Describe(obj, false));
    return all + "; name one with object= or id=";
}

// The public key of the one object of that label and id, read without
// logging in; none when there is no such object.
std::optional<PublicKey> PublicObjectKey(const Session& s, const std::optional<Bytes>& label,
                                         const std::optional<Bytes>& id) {
    std::vector<CK_OBJECT_HANDLE> found = s.Find(CKO_PUBLIC_KEY, label, id);
    if (found.empty()) return {};
    if (found.size() > 1)
        throw ToolError(kExitKey, std::to_string(found.size()) + " public keys match" + Listed(s, found));
    // Type and point are both checked, because NotEd25519 lets a key without curve parameters
    // through. A missing point, or one of another length, is reported as not an Ed25519 key.
    std::string why = NotEd25519(s, found[0]);
    auto raw = s.Attribute(found[0], CKA_EC_POINT);
    auto point = raw ? PointOf(*raw) : std::nullopt;
    if (!why.empty() || !point)
        throw ToolError(kExitKey, s.Describe(found[0]) + " is " + (why.empty() ? "not an Ed25519 key" : why) + kEd25519Only);
    return KeyOfPoint(*point);
}

// A private Ed25519 key on a token, logged in.
class TokenSigner : public Signer {
public:
    TokenSigner(const Pkcs11Uri& uri, const KeyOptions& options)
        : modules_(uri, options), session_(OneToken(modules_, uri)), pinFd_(options.pinFd) {
        // Logging in comes before the search, since a token shows private objects only to a
        // logged-in user; searched earlier, the key would seem not to exist.
        if (session_.TokenOf().info.flags & CKF_LOGIN_REQUIRED) Login(CKU_USER);
        std::vector<CK_OBJECT_HANDLE> keys = session_.Find(CKO_PRIVATE_KEY, uri.object, uri.id);
        if (keys.empty())
            throw ToolError(kExitKey, "no private " + DescribeObject(uri) + " on token " + session_.TokenOf().Shown() +
                                          IdHint(uri));
        if (keys.size() > 1)
            throw ToolError(kExitKey, std::to_string(keys.size()) + " private keys match " + uri.text +
                                          Listed(session_, keys));
        key_ = keys[0];
        // Set before the checks that follow, as their messages and those of PublicHalf use it.
        name_ = session_.Describe(key_);
        std::string why = NotEd25519(session_, key_);
        if (!why.empty()) throw ToolError(kExitKey, name_ + " is " + why + kEd25519Only);
        if (!session_.Flag(key_, CKA_SIGN, true)) throw ToolError(kExitKey, name_ + " may not sign (its CKA_SIGN is false)");
        alwaysAuthenticate_ = session_.Flag(key_, CKA_ALWAYS_AUTHENTICATE, false);
        public_ = PublicHalf();
    }

    const PublicKey& Public() const override { return public_; }
    std::string Name() const override { return name_; }

private:
    // Signs the message itself in one C_Sign call, without hashing it first. The mechanism has no
    // parameter, which selects plain Ed25519.
    AuthSignatureBytes Make(std::string_view bytes) override {
        CK_MECHANISM mechanism{CKM_EDDSA, nullptr, 0};
        CK_RV rv = session_.F()->C_SignInit(session_.H(), &mechanism, key_);
        // These three codes say that the key or token does not fit and give kExitKey; other
        // failures are those of the device or session and give kExitFailed.
        if (rv == CKR_MECHANISM_INVALID || rv == CKR_KEY_TYPE_INCONSISTENT || rv == CKR_KEY_FUNCTION_NOT_PERMITTED)
            throw ToolError(kExitKey, name_ + " cannot sign with CKM_EDDSA: " + Why(rv));
        if (rv != CKR_OK) throw ToolError(kExitFailed, name_ + ": cannot begin to sign: " + Why(rv));
        // A key that asks for the PIN at each signature wants this login between C_SignInit and
        // C_Sign; it belongs to the operation just begun and is used up by it.
        if (alwaysAuthenticate_) Login(CKU_CONTEXT_SPECIFIC);
        Bytes message(bytes);
        AuthSignatureBytes sig{};
        // Goes in as the room in sig and comes back as the bytes written, so it is compared again
        // after signing.
        CK_ULONG length = sig.size();
        rv = session_.F()->C_Sign(session_.H(), reinterpret_cast<CK_BYTE_PTR>(message.data()), message.size(), sig.data(),
                                  &length);
        if (rv != CKR_OK) throw ToolError(kExitFailed, name_ + ": cannot sign: " + Why(rv));
        if (length != sig.size())
            throw ToolError(kExitKey, name_ + " made a signature of " + std::to_string(length) + " bytes, not the 64 of Ed25519");
        return sig;
    }

    // Serves both the login to the token and the one for a single signature. A reader with its own
    // PIN pad is given a null PIN and asks for it itself, unless a descriptor was named; then the
    // PIN is read from there and passed on.
    void Login(CK_USER_TYPE user) {
        const Token& token = session_.TokenOf();
        CK_RV rv;
        if ((token.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) && pinFd_ < 0) {
            fprintf(stderr, "naos-patch: enter the PIN of token %s on its reader\n", token.Shown().c_str());
            rv = session_.F()->C_Login(session_.H(), user, nullptr, 0);
        } else {
            // Read once: a descriptor cannot be read again for a second
            // login (a key that asks for the PIN at each signature).
            if (pin_.Text().empty())
                ReadSecret(pinFd_, ("PIN for token " + Quoted(token.Label()) + ": ").c_str(), false,
                           {"PIN", "--pin-fd"}, &pin_);
            rv = session_.F()->C_Login(session_.H(), user, reinterpret_cast<CK_UTF8CHAR_PTR>(pin_.Text().data()),
                                       pin_.Text().size());
        }
        // The login state belongs to the application and the token, not to one session, so being
        // logged in already is as good as a fresh login. For a single signature it is not, and
        // stays an error.
        if (rv == CKR_USER_ALREADY_LOGGED_IN && user == CKU_USER) rv = CKR_OK;
        if (rv == CKR_OK) {
            if (user == CKU_USER) session_.LoggedIn();
            return;
        }
        std::string on = "token " + token.Shown() + ": ";
        switch (rv) {
            case CKR_PIN_INCORRECT:
            case CKR_PIN_INVALID:
            case CKR_PIN_LEN_RANGE: throw ToolError(kExitKey, on + "wrong PIN");
            case CKR_PIN_LOCKED: throw ToolError(kExitKey, on + "the PIN is locked (too many wrong PINs)");
            case CKR_PIN_EXPIRED: throw ToolError(kExitKey, on + "the PIN has expired");
            case CKR_USER_PIN_NOT_INITIALIZED: throw ToolError(kExitKey, on + "the token has no user PIN yet");
            default: throw ToolError(kExitFailed, on + "cannot log in: " + Why(rv));
        }
    }

    // The key's own SubjectPublicKeyInfo when the module gives it, else the
    // public key object of the pair (same id, or same label without an id).
    // Which one it is, the check of every signature tells.
    PublicKey PublicHalf() const {
        auto info = session_.Attribute(key_, CKA_PUBLIC_KEY_INFO);
        // The value must be exactly 44 bytes, the 12 of the prefix and the 32 of the key, and
        // begin with that prefix. Anything else falls through to the search for a public key
        // object.
        if (info && info->size() == kEd25519Spki.size() + crypto_sign_PUBLICKEYBYTES && info->rfind(kEd25519Spki, 0) == 0) {
            Point p{};
            memcpy(p.data(), info->data() + kEd25519Spki.size(), p.size());
            return KeyOfPoint(p);
        }
        // An empty id counts as none, since it would tie the private key to unrelated objects that
        // have no id either.
        auto id = session_.Attribute(key_, CKA_ID);
        bool byId = id && !id->empty();
        auto key = PublicObjectKey(session_, byId ? std::nullopt : session_.Attribute(key_, CKA_LABEL),
                                   byId ? id : std::nullopt);
        if (!key)
            throw ToolError(kExitKey, name_ + " has no public key beside it (an object of the same " +
                                          (byId ? "id" : "label") + "): a signature names its key by the public key's id");
        return *key;
    }

    // The order of these members matters. session_ is built from modules_, and as members are
    // destroyed in reverse order, it logs out and closes while the module is still initialized.
    Modules modules_;
    Session session_;
    int pinFd_;
    SecretString pin_;
    CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
    std::string name_;
    bool alwaysAuthenticate_ = false;
    PublicKey public_;
};

}  // namespace

// The constructor does all the work, so a signer that is returned has its token, key and public
// half settled; every failure is thrown from here.
std::unique_ptr<Signer> OpenTokenSigner(const Pkcs11Uri& uri, const KeyOptions& options) {
    return std::make_unique<TokenSigner>(uri, options);
}

// Makes no login and asks for no PIN, so it finds only a public key object that the token shows to
// anyone. The session is declared after the modules and therefore closes before they are
// finalized.
PublicKey ReadTokenPublicKey(const Pkcs11Uri& uri, const KeyOptions& options) {
    Modules modules(uri, options);
    Session session(OneToken(modules, uri));
    auto key = PublicObjectKey(session, uri.object, uri.id);
    if (!key)
        throw ToolError(kExitKey, "no public " + DescribeObject(uri) + " on token " + session.TokenOf().Shown() + IdHint(uri));
    return *key;
}

}  // namespace naospatch
