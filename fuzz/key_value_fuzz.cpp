// Key-value and section files: reads agree with a plain reading of the
// format, and a value that is set reads back while the other keys keep
// theirs.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "corelib/error_log_set.h"
#include "corelib/file_key_value.h"
#include "corelib/file_section.h"
#include "corelib/str_util.h"
#include "fuzz/fuzz_support.h"

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsBlank(char c) { return IsTrimmed(c) || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// The value of the first entry line of key; none when no line gives one
// ("key=" ends the search).
std::optional<std::string> RefKeyValue(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    bool done = false;
    fuzz::ForEachLine(text, [&](std::string_view line) {
        if (done || line.empty() || line[0] == ';' || line[0] == '#') return;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || Trim(line.substr(0, eq)) != key) return;
        done = true;
        std::string_view raw = line.substr(eq + 1);
        if (!raw.empty()) found = std::string(Trim(raw));
    });
    return found;
}

// The value of key in the first section named section: -1 section missing
// or without entries, -2 key missing.
int RefSectionValue(std::string_view text, std::string_view section, std::string_view key, std::string* out) {
    bool in = false, over = false, any = false, hit = false;
    fuzz::ForEachLine(text, [&](std::string_view line) {
        if (over) return;
        if (!in) {
            if (line.size() >= section.size() + 2 && line[0] == '[' && line.substr(1, section.size()) == section &&
                line[section.size() + 1] == ']') {
                in = true;
                for (char c : line.substr(section.size() + 2))
                    if (!IsBlank(c)) in = false;
            }
            return;
        }
        if (!line.empty() && line[0] == '[') {
            over = true;
            return;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view k = Trim(line.substr(0, eq));
        if (k.empty()) return;
        any = true;
        if (k == key) {
            hit = true;
            *out = std::string(Trim(line.substr(eq + 1)));
        }
    });
    if (!in || !any) return -1;
    return hit ? 0 : -2;
}

// A key or value the writer can store and the reader give back unchanged.
bool Storable(const std::string& s, bool blKey) {
    if (s.empty() || s.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) return false;
    if (IsTrimmed(s.front()) || IsTrimmed(s.back())) return false;
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return false;
    return !blKey || (s.find('=') == std::string::npos && s[0] != ';' && s[0] != '#' && s[0] != '[');
}

// The text helpers the readers build on: a split keeps every piece (empty
// ones too) and a union of them keeps each distinct piece once; a
// replacement never writes past its destination and answers as a plain
// replacement does.
void TextHelpers(const std::string& text, const std::string& old, const std::string& repl, size_t slack) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',' || text[i] == ';') {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    UniqueSzList split(ALIBCSzListAlloc(0));
    SzList* pSplit = split.release();
    int n = ALIBCStrSep(text.c_str(), ",;", &pSplit);
    split.reset(pSplit);
    FUZZ_CHECK(n == static_cast<int>(pieces.size()) && split->nItem == n);
    for (int i = 0; i < n; ++i) FUZZ_CHECK(pieces[static_cast<size_t>(i)] == ALIBCSzListGet(split.get(), i));
    std::vector<std::string> distinct;
    for (const std::string& p : pieces)
        if (std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(p);
    for (size_t i = 0; i < distinct.size(); ++i)
        FUZZ_CHECK(pieces[static_cast<size_t>(ALIBCSzListFind(split.get(), distinct[i].c_str()))] == distinct[i]);
    UniqueSzList both(ALIBCSzListAlloc(0));
    SzList* pBoth = both.release();
    FUZZ_CHECK(ALIBCSzListOr(&pBoth, split.get(), 0) == pBoth);
    both.reset(pBoth);
    FUZZ_CHECK(both->nItem == static_cast<int>(distinct.size()));
    for (size_t i = 0; i < distinct.size(); ++i)
        FUZZ_CHECK(distinct[i] == ALIBCSzListGet(both.get(), static_cast<int>(i)));

    if (old.empty()) return;
    size_t at = text.find(old);
    // The size for the replacement is checked first; without a match the
    // whole text is copied and must fit as well.
    const long long forReplacement = static_cast<long long>(text.size() + 1 + repl.size()) - static_cast<long long>(old.size());
    const long long need = at == std::string::npos ? std::max(forReplacement, static_cast<long long>(text.size() + 1))
                                                   : forReplacement;
    const size_t cb = need > static_cast<long long>(slack) + 1 ? static_cast<size_t>(need) - slack : 1;
    std::vector<char> src(text.begin(), text.end());
    src.push_back('\0');
    std::unique_ptr<char[]> dst(new char[cb]);
    int got = ALIBCStrReplace(src.data(), old.c_str(), repl.c_str(), dst.get(), static_cast<int>(cb));
    if (static_cast<long long>(cb) < need) {
        FUZZ_CHECK(got == -1);
    } else if (at == std::string::npos) {
        FUZZ_CHECK(got == 0 && text == dst.get());
    } else {
        FUZZ_CHECK(got == 1 && text.substr(0, at) + repl + text.substr(at + old.size()) == dst.get());
    }
}

}  // namespace

FUZZ_INITIALIZE_WITH_PRIVATE_PATHS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string key = in.ConsumeRandomLengthString(48);
    std::string other = in.ConsumeRandomLengthString(48);
    std::string section = in.ConsumeRandomLengthString(48);
    std::string value = in.ConsumeRandomLengthString(96);
    std::string text = in.ConsumeRemainingBytesAsString();
    const std::string path = fuzz::ScratchDir() + "/file.conf";
    fuzz::WriteFile(path, text);
    // The readers stop a line at a NUL byte; the plain reading here does not.
    const bool plain = text.find('\0') == std::string::npos && key.find('\0') == std::string::npos &&
                       other.find('\0') == std::string::npos && section.find('\0') == std::string::npos;

    char sz[256];
    int got = ALIBCFileGetKeyValue(path.c_str(), key.c_str(), sz, sizeof sz, 0);
    if (plain && !key.empty()) {
        std::optional<std::string> want = RefKeyValue(text, key);
        if (!want) {
            FUZZ_CHECK(got == 0);
        } else if (want->size() + 1 > sizeof sz) {
            FUZZ_CHECK(got == -1 && ALIBCErrGet() == ALIBC_ERR_BUFFER_TOO_SMALL);
        } else {
            FUZZ_CHECK(got == static_cast<int>(want->size()) + 1 && *want == sz);
        }
    }

    char szSection[64];
    got = ALIBCFileGetSectionValue(path.c_str(), section.c_str(), key.c_str(), szSection, sizeof szSection);
    if (plain) {
        std::string want;
        int ref = RefSectionValue(text, section, key, &want);
        if (ref == -1) {
            FUZZ_CHECK(got == -1 && ALIBCErrGet() == ALIBC_ERR_SECTION_NOT_FOUND);
        } else if (ref == -2) {
            FUZZ_CHECK(got == -1 && ALIBCErrGet() == ALIBC_ERR_NOT_FOUND);
        } else {
            FUZZ_CHECK(got == 0 && want.substr(0, sizeof szSection - 1) == szSection);
        }
    }
    UniqueSzList names(ALIBCSzListAlloc(0));
    SzList* pNames = names.release();
    (void)ALIBCFileEnumSection(path.c_str(), &pNames);
    names.reset(pNames);

    // A set value reads back; another key keeps its value.
    if (plain && Storable(key, true) && Storable(value, false) && key != other) {
        std::optional<std::string> before = RefKeyValue(text, other);
        FUZZ_CHECK(ALIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr) == 1);
        std::string after = fuzz::ReadFile(path);
        std::optional<std::string> back = RefKeyValue(after, key);
        FUZZ_CHECK(back && *back == value);
        char szBack[256];
        if (value.size() < sizeof szBack) {
            FUZZ_CHECK(ALIBCFileGetKeyValue(path.c_str(), key.c_str(), szBack, sizeof szBack, 0) ==
                           static_cast<int>(value.size()) + 1 &&
                       value == szBack);
        }
        if (!other.empty()) FUZZ_CHECK(RefKeyValue(after, other) == before);
    }
    if (plain) TextHelpers(text.substr(0, 512), key, value.c_str(), static_cast<size_t>(section.size() % 3));
    return 0;
}
