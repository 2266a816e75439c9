// Compatibility of one drive with a release, from the database of the
// hardware configuration the drive sits in.
#include <regex.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib/conf_flags.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/str_util.h"
#include "disk/disk_compatibility.h"
#include "disk/disk_info.h"

namespace {
constexpr char kUnit[] = "disk_compatibility_get";

constexpr char kInfoKey[] = "disk_compatbility_info";
constexpr char kDefaultFirmware[] = "default";
constexpr int kVersionTagSize = 32;

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The C library compiles a repetition by copying the repeated subtree, so a
// repetition of something already repeated ("a++", "(a+)*", "(a{9}){9}")
// grows exponentially with the depth, a large bound ("a{1000}") copies its
// atom that many times, and the closures over empty branches grow with the
// square of the copies ("(|||){64}"). A database is outside input: a key
// longer than kMaxPatternLength, with stacked repetition, a bound above
// kMaxRepeatBound, or more than kMaxExpandedLength characters once its
// bounds are written out is not a usable pattern, like a key that does not
// compile.
constexpr size_t kMaxPatternLength = 256;
constexpr long kMaxRepeatBound = 64;
constexpr size_t kMaxExpandedLength = 1024;

// The bound "{m}", "{m,}" or "{m,n}" at text[i]: its largest number (m for
// "{m,}") and the index after "}", or false when text[i] opens no bound.
bool ParseBound(std::string_view text, size_t i, long* pMax, size_t* pEnd) {
    long numbers[2] = {-1, -1};
    int which = 0;
    size_t j = i + 1;
    for (; j < text.size() && text[j] != '}'; ++j) {
        char c = text[j];
        if (c == ',' && which == 0) {
            which = 1;
            if (numbers[0] < 0) numbers[0] = 0;   // "{,n}"
        } else if (c >= '0' && c <= '9') {
            long& n = numbers[which];
            n = (n < 0 ? 0 : n) * 10 + (c - '0');
            if (n > 100000) n = 100000;   // anything this large is refused anyway
        } else {
            return false;
        }
    }
    if (j >= text.size() || numbers[0] < 0) return false;
    *pMax = std::max(numbers[0], numbers[1]);
    *pEnd = j + 1;
    return true;
}

// The end of the bracket expression that opens at text[i] (the index after
// its "]"), or npos when it is not closed.
size_t BracketEnd(std::string_view text, size_t i) {
    size_t j = i + 1;
    if (j < text.size() && text[j] == '^') ++j;
    if (j < text.size() && text[j] == ']') ++j;   // a leading "]" is a member
    while (j < text.size() && text[j] != ']') {
        if (text[j] == '[' && j + 1 < text.size() && strchr(":.=", text[j + 1])) {
            // "[:alpha:]", "[.x.]", "[=e=]": closed by the same mark and "]"
            char mark = text[j + 1];
            size_t close = text.find(std::string{mark, ']'}, j + 2);
            if (close == std::string_view::npos) return std::string_view::npos;
            j = close + 2;
        } else {
            ++j;
        }
    }
    return j < text.size() ? j + 1 : std::string_view::npos;
}

// True when the extended pattern is small enough to compile (see above).
bool BoundedPattern(std::string_view text) {
    if (text.size() > kMaxPatternLength) return false;
    // What a repetition operator would apply to: nothing, a plain atom, or an
    // atom that already repeats (a repeated atom, a group holding one).
    enum class Atom { kNone, kPlain, kRepeating };
    struct Group {
        bool repeats = false;   // holds a repetition
        size_t size = 0;        // its length with the bounds written out
    };
    Atom last = Atom::kNone;
    size_t lastSize = 0;   // the written-out length of the last atom
    std::vector<Group> groups(1);
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        long factor = c == '+' ? 2 : 1;   // "+" is compiled as the atom and its star
        size_t next = i + 1;
        bool repeat = c == '*' || c == '+' || c == '?';
        if (c == '{' && last != Atom::kNone && ParseBound(text, i, &factor, &next)) {
            if (factor > kMaxRepeatBound) return false;
            repeat = true;
        }
        Group& group = groups.back();
        if (repeat && last != Atom::kNone) {
            if (last == Atom::kRepeating) return false;
            last = Atom::kRepeating;
            group.repeats = true;
            group.size += lastSize * static_cast<size_t>(std::max(factor, 1L) - 1) + (next - i);
            if (group.size > kMaxExpandedLength) return false;
            i = next;
            continue;
        }
        switch (c) {
        case '\\':
            if (i + 1 >= text.size()) return false;
            next = i + 2;
            last = Atom::kPlain;
            break;
        case '[':
            next = BracketEnd(text, i);
            if (next == std::string_view::npos) return false;
            last = Atom::kPlain;
            break;
        case '(':
            groups.emplace_back();
            last = Atom::kNone;
            i = next;
            continue;
        case ')':
            if (groups.size() > 1) {
                Group inner = groups.back();
                groups.pop_back();
                groups.back().repeats = groups.back().repeats || inner.repeats;
                groups.back().size += inner.size + 2;
                if (groups.back().size > kMaxExpandedLength) return false;
                last = inner.repeats ? Atom::kRepeating : Atom::kPlain;
                lastSize = inner.size + 2;
                i = next;
                continue;
            }
            last = Atom::kPlain;
            break;
        case '|':
        case '^':
            last = Atom::kNone;
            break;
        default:   // "$", ".", a leading operator and any other character
            last = Atom::kPlain;
            break;
        }
        lastSize = next - i;
        group.size += lastSize;
        if (group.size > kMaxExpandedLength) return false;
        i = next;
    }
    return true;
}

// A model key, tested as an extended pattern, case-insensitive, found
// anywhere in the model. A key made only of plain characters, optionally
// anchored with "^" and "$", is compared as text: the same answer as the
// pattern without compiling it. Any other key is compiled once, when it is
// first needed, and not before the model begins with the plain text that
// follows a leading "^" (a model without it cannot match).
class ModelKey {
public:
    ModelKey(const char* szKey, json_object* pEntry) : key_(szKey), entry_(pEntry) {}
    ~ModelKey() {
        if (state_ == State::kCompiled) regfree(&re_);
    }
    ModelKey(const ModelKey&) = delete;
    ModelKey& operator=(const ModelKey&) = delete;

    json_object* entry() const { return entry_; }

    bool Matches(const std::string& model, const std::string& lowerModel) {
        if (state_ == State::kNew) Analyse();
        if (state_ == State::kLiteral) return MatchLiteral(lowerModel);
        if (lowerModel.compare(0, prefix_.size(), prefix_) != 0) return false;
        if (state_ == State::kPattern && !BoundedPattern(key_)) state_ = State::kInvalid;
        if (state_ == State::kPattern)
            state_ = regcomp(&re_, key_.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0 ? State::kCompiled
                                                                                            : State::kInvalid;
        return state_ == State::kCompiled && regexec(&re_, model.c_str(), 0, nullptr, 0) == 0;
    }

private:
    enum class State { kNew, kLiteral, kPattern, kCompiled, kInvalid };

    static bool PlainChar(char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ' ' || c == '/' || c == ':' ||
               c == ',' || c == '=' || c == '@' || c == '#';
    }

    void Analyse() {
        std::string_view text(key_);
        bool head = !text.empty() && text.front() == '^';
        if (head) text.remove_prefix(1);
        bool tail = !text.empty() && text.back() == '$';
        if (tail) text.remove_suffix(1);
        bool plain = !text.empty();
        for (char c : text) plain = plain && PlainChar(c);
        if (plain) {
            literal_ = AsciiLower(text);
            anchorHead_ = head;
            anchorTail_ = tail;
            state_ = State::kLiteral;
            return;
        }
        state_ = State::kPattern;
        // The plain text every match starts with: after a leading "^", up to
        // the first special character, less a last character that a
        // quantifier makes optional. An alternation anywhere voids it.
        if (!head || key_.find('|') != std::string::npos) return;
        size_t n = 0;
        while (n < text.size() && PlainChar(text[n])) ++n;
        if (n < text.size() && n > 0 && strchr("?*+{", text[n])) --n;
        prefix_ = AsciiLower(text.substr(0, n));
    }

    bool MatchLiteral(const std::string& lowerModel) const {
        if (literal_.size() > lowerModel.size()) return false;
        if (anchorHead_ && anchorTail_) return lowerModel == literal_;
        if (anchorHead_) return lowerModel.compare(0, literal_.size(), literal_) == 0;
        if (anchorTail_) return lowerModel.compare(lowerModel.size() - literal_.size(), literal_.size(), literal_) == 0;
        return lowerModel.find(literal_) != std::string::npos;
    }

    std::string key_;
    json_object* entry_;
    State state_ = State::kNew;
    std::string literal_;   // kLiteral: the key's text, lower-cased
    bool anchorHead_ = false;
    bool anchorTail_ = false;
    std::string prefix_;    // kPattern: the text every match starts with, lower-cased
    regex_t re_;
};

// One database as read: the document, its model table and the model keys in
// file order.
struct Database {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {};
    json_object* pRoot = nullptr;
    json_object* pInfo = nullptr;
    std::vector<std::unique_ptr<ModelKey>> keys;

    ~Database() {
        keys.clear();
        if (pRoot) json_object_put(pRoot);
    }

    bool SameFile(const struct stat& st) const {
        return st.st_dev == dev && st.st_ino == ino && st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
               st.st_mtim.tv_nsec == mtime.tv_nsec;
    }
};

std::map<std::string, std::unique_ptr<Database>>& Cache() {
    static std::map<std::string, std::unique_ptr<Database>> cache;
    return cache;
}

// The database at szPath, read once per version of the file; null after
// logging why it cannot be used.
Database* LoadDatabase(const char* szPath) {
    struct stat st;
    bool statOk = stat(szPath, &st) == 0;
    auto& cache = Cache();
    auto it = cache.find(szPath);
    if (it != cache.end()) {
        if (statOk && it->second->SameFile(st)) return it->second.get();
        cache.erase(it);
    }
    json_object* pRoot = json_object_from_file(szPath);
    if (!pRoot || !json_object_is_type(pRoot, json_type_object)) {
        if (pRoot) json_object_put(pRoot);
        LOG_E("Failed to load Compatibility database %s", szPath);
        return nullptr;
    }
    auto db = std::make_unique<Database>();
    db->pRoot = pRoot;
    if (!json_object_object_get_ex(pRoot, kInfoKey, &db->pInfo) || !json_object_is_type(db->pInfo, json_type_object)) {
        LOG_E("Failed to parse compatibility database %s", szPath);
        return nullptr;
    }
    json_object_object_foreach(db->pInfo, szKey, pEntry) db->keys.push_back(std::make_unique<ModelKey>(szKey, pEntry));
    if (statOk) {   // otherwise the identity never matches and the file is read anew next time
        db->dev = st.st_dev;
        db->ino = st.st_ino;
        db->size = st.st_size;
        db->mtime = st.st_mtim;
    }
    return cache.emplace(szPath, std::move(db)).first->second.get();
}

// The model's entry: the key equal to the model, else the first key in file
// order whose pattern matches it.
json_object* FindModel(Database& db, const std::string& model) {
    json_object* pEntry = nullptr;
    if (json_object_object_get_ex(db.pInfo, model.c_str(), &pEntry)) return pEntry;
    std::string lowerModel = AsciiLower(model);
    for (auto& key : db.keys)
        if (key->Matches(model, lowerModel)) return key->entry();
    return nullptr;
}
}  // namespace

void ARDODiskCompatibilityCacheClear() { Cache().clear(); }

int ARDODiskCompatibilityGet(const char* szDisk, int buildNumber, int nano, int blForce) {
    if (!szDisk) {
        LOG_E("Invalid argument");
        return ARDO_DISK_COMPAT_UNKNOWN;
    }
    bool maker = ARDODiskIsArdentis(szDisk) == 1;
    if (!blForce && !ALIBCConfSupportDiskCompatibility()) return ARDO_DISK_COMPAT_DISABLED;

    char szModel[ARDO_DISK_INFO_SIZE] = {};
    char szFirmware[ARDO_DISK_INFO_SIZE] = {};
    char szSerial[ARDO_DISK_INFO_SIZE] = {};
    char szDbPath[ARDO_DISK_COMPAT_PATH_SIZE] = {};
    if (ARDODiskModelGet(szDisk, szModel, sizeof(szModel)) < 0) {
        LOG_E("Failed to get Disk Model name %s", szDisk);
        return ARDO_DISK_COMPAT_UNKNOWN;
    }
    if (ALIBCStrTrimSpace(szModel, nullptr) < 0) {
        LOG_E("Failed to trim space %s", szModel);
        return ARDO_DISK_COMPAT_UNKNOWN;
    }
    if (ARDODiskFirmwareSerialGet(szDisk, szFirmware, sizeof(szFirmware), szSerial, sizeof(szSerial)) < 0) {
        LOG_E("Failed to get firmware and SN of %s", szDisk);
        return ARDO_DISK_COMPAT_UNKNOWN;
    }
    if (ARDODiskCompatibilityDbPathGet(szDisk, szDbPath, sizeof(szDbPath)) < 0) {
        LOG_E("Failed to get database path on %s", szDisk);
        return ARDO_DISK_COMPAT_UNKNOWN;
    }
    return ARDODiskCompatibilityLookup(szDbPath, szModel, szFirmware, buildNumber, nano, maker ? 1 : 0);
}

int ARDODiskCompatibilityLookup(const char* szDbPath, const char* szModel, const char* szFirmware, int buildNumber,
                                int nano, int blMaker) {
    if (!ALIBCFileIsRegFile(szDbPath)) {
        LOG_E("Compatibility database %s is not exist", szDbPath);
        return ARDO_DISK_COMPAT_UNKNOWN;
    }
    Database* pDb = LoadDatabase(szDbPath);
    if (!pDb) return ARDO_DISK_COMPAT_UNKNOWN;

    char szVersionTag[kVersionTagSize];
    snprintf(szVersionTag, sizeof(szVersionTag), "%d.%d", buildNumber, nano);

    json_object* pModel = FindModel(*pDb, szModel);
    if (!pModel) return ARDO_DISK_COMPAT_UNVERIFIED;

    json_object* pFirmware = nullptr;
    if (!json_object_object_get_ex(pModel, szFirmware, &pFirmware) &&
        !json_object_object_get_ex(pModel, kDefaultFirmware, &pFirmware)) {
        LOG_E("There's no default firmware for disk model info %s",
              json_object_to_json_string_ext(pModel, JSON_C_TO_STRING_PLAIN));
        LOG_E("Failed to get default time line for disk model %s firmware %s", szModel, szFirmware);
        LOG_E("Failed to get compatibility info");
        return ARDO_DISK_COMPAT_UNKNOWN;
    }
    int code = ARDO_DISK_COMPAT_UNKNOWN;
    if (ARDODiskCompatibilityTimelineGet(pFirmware, szVersionTag, &code) < 0) {
        LOG_E("Failed to get compatibility timeline from database");
        return ARDO_DISK_COMPAT_UNKNOWN;
    }
    if (code == ARDO_DISK_COMPAT_NOT_SUPPORT && blMaker) code = ARDO_DISK_COMPAT_NOT_SUPPORT_MAKER;
    return code;
}
