/*
 * Reads and writes the patch manifest text. AuthParseManifest splits it with AuthSplitLines, takes
 * six head lines in fixed order, then optional delta lines, directories and files in one forward
 * pass. AuthWriteManifest checks the fields, sorts the entries and builds the text. Both use
 * IsVersion, ParentListed, IsListedDir and DeltaLinesFit, so a rule changed there changes for
 * reader and writer alike. Both hand over their result at the end, so a failed call leaves just a
 * reason.
 */
#include "auth/manifest.h"

#include <algorithm>

#include "auth/fields.h"

namespace {
constexpr char kHeader[] = "naos-patch-manifest";

// Splits at the first dot; a second one lands in the minor part and fails the digit test, so
// "1.2.3" is refused. Each part has 1 to 4 digits, leading zeros allowed.
bool IsVersion(std::string_view v) {
    size_t dot = v.find('.');
    return dot != std::string_view::npos && AuthIsDigits(v.substr(0, dot), 4) && AuthIsDigits(v.substr(dot + 1), 4);
}

// The fixed head: each line a keyword and one value.
bool HeadLine(const AUTH_LINE& line, std::string_view keyword, std::string_view* pValue, std::string* pReason) {
    if (line.fields.size() != 2 || line.fields[0] != keyword) {
        *pReason = "line " + std::to_string(line.number) + ": expected \"" + std::string(keyword) + " <value>\"";
        return false;
    }
    *pValue = line.fields[1];
    return true;
}

std::string At(const AUTH_LINE& line, const char* what) { return "line " + std::to_string(line.number) + ": " + what; }

// Exactly 4 octal digits, at most 0777.
bool ParseMode(std::string_view text, uint32_t* pMode) {
    if (text.size() != 4) return false;
    uint32_t mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        // Base 8, one digit at a time: "0755" runs through 0, 7, 61 and 493.
        mode = mode * 8 + static_cast<uint32_t>(c - '0');
    }
    // Four octal digits reach 07777, so a spelling such as "4755", with the set-uid bit, gets this
    // far and is refused.
    if (mode > AUTH_MANIFEST_MAX_MODE) return false;
    *pMode = mode;
    return true;
}

// Whether path is a listed directory of the sorted dirs.
bool IsListedDir(const std::vector<AUTH_MANIFEST_DIR>& dirs, std::string_view path) {
    // The binary search needs dirs in ascending byte order of path. The parser enforces that order
    // line by line, and the writer sorts its copy first.
    auto it = std::lower_bound(dirs.begin(), dirs.end(), path,
                               [](const AUTH_MANIFEST_DIR& d, std::string_view p) { return d.path < p; });
    return it != dirs.end() && it->path == path;
}

// Version 2: the entry's parent is a listed directory (or the top).
bool ParentListed(const std::vector<AUTH_MANIFEST_DIR>& dirs, std::string_view path) {
    // Looks up the direct parent alone; since that directory has to pass the same test, the whole
    // chain up to the top is listed.
    std::string_view parent = AuthParentPath(path);
    return parent.empty() || IsListedDir(dirs, parent);
}
// "delta-base <version> <build> <files>" and "delta-target <size> <hash>"
// at lines[i] and lines[i + 1].
bool ParseDeltaLines(const std::vector<AUTH_LINE>& lines, size_t i, AUTH_MANIFEST* pManifest, std::string* pReason) {
    const AUTH_LINE& base = lines[i];
    AUTH_MANIFEST_DELTA d;
    std::optional<uint64_t> files;
    // The tests run left to right: the field count guards the indexes, and files is assigned only
    // when the texts before it passed.
    if (base.fields.size() != 4 || !IsVersion(base.fields[1]) || !AuthIsDigits(base.fields[2], 8) ||
        !(files = AuthParseDecimal(base.fields[3]))) {
        *pReason = At(base, "expected \"delta-base <major>.<minor> <build> <files>\"");
        return false;
    }
    d.baseVersion = base.fields[1];
    d.baseBuild = base.fields[2];
    d.baseFiles = *files;
    std::optional<uint64_t> size;
    // The index is tested before lines[i + 1] is touched. If delta-base is the last line, the
    // reason names that line instead.
    if (i + 1 >= lines.size() || lines[i + 1].fields.size() != 3 || lines[i + 1].fields[0] != "delta-target" ||
        !(size = AuthParseDecimal(lines[i + 1].fields[1])) ||
        !AuthUnhex(lines[i + 1].fields[2], d.targetHash.data(), d.targetHash.size())) {
        *pReason = At(i + 1 < lines.size() ? lines[i + 1] : base, "expected \"delta-target <size> <hash>\"");
        return false;
    }
    d.targetSize = *size;
    pManifest->delta = std::move(d);
    return true;
}

// The delta lines come exactly with a listed delta file (version 2).
bool DeltaLinesFit(const AUTH_MANIFEST& m, std::string* pReason) {
    // Version 1 has no delta lines, so a file of that name is an ordinary entry there.
    if (m.manifestVersion != 2) return true;
    bool listed = std::any_of(m.files.begin(), m.files.end(), [](const auto& e) { return e.path == AUTH_DELTA_FILE; });
    if (listed == m.delta.has_value()) return true;
    *pReason = listed ? std::string(AUTH_DELTA_FILE) + " is listed without the delta lines"
                      : std::string("delta lines without ") + AUTH_DELTA_FILE;
    return false;
}
}  // namespace

std::string AuthModeText(uint32_t mode) {
    std::string text = "0000";
    // Fills the text from the right, three bits a digit: 0755 gives 5, 5, 7, 0. Bits above the
    // lowest twelve are dropped, so the writer checks a mode before calling this.
    for (size_t i = 4; i-- > 0; mode >>= 3) text[i] = static_cast<char>('0' + (mode & 7));
    return text;
}

// "a/b/c" gives "a/b", and "a" gives an empty view. The result points into path's bytes and must
// not outlive them.
std::string_view AuthParentPath(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool AuthIsManifestPath(std::string_view path) {
    if (!AuthIsToken(path, AUTH_MANIFEST_MAX_LINE)) return false;
    size_t start = 0;
    // The <= lets a trailing slash be seen: in "a/" the second part starts at 2, the path's size,
    // and is empty. A leading slash gives an empty first part, so absolute paths are refused too.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Everything goes into the local m, moved out as the last step, so *pManifest is untouched on
// failure. The strings in m are copies, so the result does not depend on text afterwards.
bool AuthParseManifest(std::string_view text, AUTH_MANIFEST* pManifest, std::string* pReason) {
    std::vector<AUTH_LINE> lines;
    if (!AuthSplitLines(text, AUTH_MANIFEST_MAX_LINE, AUTH_MANIFEST_MAX_BYTES, &lines, pReason)) return false;
    // The head is read as lines[0] to lines[5] without further bounds checks, and the entry count
    // below subtracts 6. Exactly six lines are enough: a manifest may list no entries.
    if (lines.size() < 6) {
        *pReason = "incomplete (" + std::to_string(lines.size()) + " lines)";
        return false;
    }
    AUTH_MANIFEST m;
    std::string_view v;
    if (!HeadLine(lines[0], kHeader, &v, pReason)) return false;
    if (v != "1" && v != "2") {
        *pReason = At(lines[0], "unknown manifest version");
        return false;
    }
    m.manifestVersion = v == "1" ? 1 : 2;
    if (!HeadLine(lines[1], "hash", &v, pReason)) return false;
    if (v != AUTH_HASH_NAME) {
        *pReason = At(lines[1], "unknown hash");
        return false;
    }
    if (!HeadLine(lines[2], "unique", &v, pReason)) return false;
    if (!AuthIsToken(v, AUTH_UNIQUE_MAX)) {
        *pReason = At(lines[2], "bad model");
        return false;
    }
    m.unique = v;
    if (!HeadLine(lines[3], "version", &v, pReason)) return false;
    if (!IsVersion(v)) {
        *pReason = At(lines[3], "bad version");
        return false;
    }
    m.version = v;
    if (!HeadLine(lines[4], "build", &v, pReason)) return false;
    if (!AuthIsDigits(v, 8)) {
        *pReason = At(lines[4], "bad build");
        return false;
    }
    m.build = v;
    if (!HeadLine(lines[5], "counter", &v, pReason)) return false;
    std::optional<uint64_t> counter = AuthParseDecimal(v);
    if (!counter) {
        *pReason = At(lines[5], "bad counter");
        return false;
    }
    m.counter = *counter;
    if (lines.size() - 6 > AUTH_MANIFEST_MAX_FILES) {
        *pReason = "more than " + std::to_string(AUTH_MANIFEST_MAX_FILES) + " entries";
        return false;
    }
    const bool v2 = m.manifestVersion == 2;
    size_t i = 6;
    // Version 2: a delta patch's two lines, then the directories.
    if (v2 && i < lines.size() && lines[i].fields[0] == "delta-base") {
        if (!ParseDeltaLines(lines, i, &m, pReason)) return false;
        i += 2;
    }
    // Each section ends at the first line with another keyword, and the last loop takes nothing
    // but "file" lines. A delta or dir line out of place, or in version 1, therefore fails there.
    for (; v2 && i < lines.size() && lines[i].fields[0] == "dir"; ++i) {
        const AUTH_LINE& line = lines[i];
        AUTH_MANIFEST_DIR d;
        if (line.fields.size() != 3) {
            *pReason = At(line, "expected \"dir <mode> <path>\"");
            return false;
        }
        if (!ParseMode(line.fields[1], &d.mode)) {
            *pReason = At(line, "bad mode");
            return false;
        }
        if (!AuthIsManifestPath(line.fields[2])) {
            *pReason = At(line, "bad path");
            return false;
        }
        d.path = line.fields[2];
        // Strictly ascending, which refuses repeats and keeps m.dirs fit for IsListedDir. The
        // order is by byte, not by tree: "a-b" comes before "a/b", as '-' is 0x2D and '/' is 0x2F.
        if (!m.dirs.empty() && !(m.dirs.back().path < d.path)) {
            *pReason = At(line, "path out of order or repeated");
            return false;
        }
        // A parent is a prefix of its child and so sorts before it; looking among the directories
        // read so far is enough.
        if (!ParentListed(m.dirs, d.path)) {
            *pReason = At(line, "parent directory not listed");
            return false;
        }
        m.dirs.push_back(std::move(d));
    }
    m.files.reserve(lines.size() - i);
    const size_t fileFields = v2 ? 5 : 4;
    for (; i < lines.size(); ++i) {
        const AUTH_LINE& line = lines[i];
        if (line.fields.size() != fileFields || line.fields[0] != "file") {
            *pReason = At(line, v2 ? "expected \"file <size> <hash> <mode> <path>\"" : "expected \"file <size> <hash> <path>\"");
            return false;
        }
        AUTH_MANIFEST_ENTRY e;
        std::optional<uint64_t> size = AuthParseDecimal(line.fields[1]);
        if (!size) {
            *pReason = At(line, "bad size");
            return false;
        }
        e.size = *size;
        if (!AuthUnhex(line.fields[2], e.hash.data(), e.hash.size())) {
            *pReason = At(line, "bad hash");
            return false;
        }
        // In version 1 fields[3] is the path, and e.mode keeps its 0.
        if (v2 && !ParseMode(line.fields[3], &e.mode)) {
            *pReason = At(line, "bad mode");
            return false;
        }
        std::string_view path = line.fields[fileFields - 1];
        if (!AuthIsManifestPath(path)) {
            *pReason = At(line, "bad path");
            return false;
        }
        e.path = path;
        if (!m.files.empty() && !(m.files.back().path < e.path)) {
            *pReason = At(line, "path out of order or repeated");
            return false;
        }
        if (v2 && !ParentListed(m.dirs, e.path)) {
            *pReason = At(line, "parent directory not listed");
            return false;
        }
        // The order tests keep each list free of repeats, but the same path could still stand in
        // both.
        if (v2 && IsListedDir(m.dirs, e.path)) {
            *pReason = At(line, "path listed as a directory too");
            return false;
        }
        m.files.push_back(std::move(e));
    }
    // Can be judged only now: the delta lines come before the files, and the file they belong to
    // may be any of those.
    if (!DeltaLinesFit(m, pReason)) return false;
    *pManifest = std::move(m);
    return true;
}

bool AuthWriteManifest(const AUTH_MANIFEST& manifest, std::string* pText, std::string* pReason) {
    const bool v2 = manifest.manifestVersion == 2;
    if (!v2 && manifest.manifestVersion != 1) {
        *pReason = "unknown manifest version";
        return false;
    }
    if (!v2 && !manifest.dirs.empty()) {
        *pReason = "directories need manifest version 2";
        return false;
    }
    if (!AuthIsToken(manifest.unique, AUTH_UNIQUE_MAX)) {
        *pReason = "bad model";
        return false;
    }
    if (!IsVersion(manifest.version)) {
        *pReason = "bad version";
        return false;
    }
    if (!AuthIsDigits(manifest.build, 8)) {
        *pReason = "bad build";
        return false;
    }
    if (manifest.counter > AUTH_MAX_DECIMAL) {
        *pReason = "bad counter";
        return false;
    }
    // DeltaLinesFit below accepts version 1 without looking, so delta lines in a version 1
    // manifest have to be caught here.
    if (manifest.delta && (!v2 || !IsVersion(manifest.delta->baseVersion) || !AuthIsDigits(manifest.delta->baseBuild, 8) ||
                           manifest.delta->baseFiles > AUTH_MAX_DECIMAL || manifest.delta->targetSize > AUTH_MAX_DECIMAL)) {
        *pReason = "bad delta lines";
        return false;
    }
    if (!DeltaLinesFit(manifest, pReason)) return false;
    if (manifest.files.size() + manifest.dirs.size() > AUTH_MANIFEST_MAX_FILES) {
        *pReason = "too many entries";
        return false;
    }
    // Directories are copied because ParentListed and IsListedDir search a sorted vector of them.
    // Files need no such lookup, so sorting pointers into manifest is enough.
    std::vector<AUTH_MANIFEST_DIR> dirs = manifest.dirs;
    std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::vector<const AUTH_MANIFEST_ENTRY*> files;
    for (const AUTH_MANIFEST_ENTRY& e : manifest.files) files.push_back(&e);
    std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->path < b->path; });
    std::string text = std::string(kHeader) + " " + std::to_string(manifest.manifestVersion) + "\nhash " +
                       AUTH_HASH_NAME + "\nunique " + manifest.unique + "\nversion " + manifest.version + "\nbuild " +
                       manifest.build + "\ncounter " + std::to_string(manifest.counter) + "\n";
    if (const auto& d = manifest.delta)
        text += "delta-base " + d->baseVersion + " " + d->baseBuild + " " + std::to_string(d->baseFiles) +
                "\ndelta-target " + std::to_string(d->targetSize) + " " + AuthHex(d->targetHash.data(), d->targetHash.size()) +
                "\n";
    auto add = [&](std::string line, const std::string& path) {
        // The line includes its LF here, matching how AuthSplitLines counts the same limit.
        if (line.size() > AUTH_MANIFEST_MAX_LINE) {
            *pReason = "line too long for " + path;
            return false;
        }
        text += line;
        return true;
    };
    for (size_t i = 0; i < dirs.size(); ++i) {
        const AUTH_MANIFEST_DIR& d = dirs[i];
        // After sorting, equal paths are neighbours, so comparing with the previous one finds
        // every repeat. The parent is looked up in the complete list, so the caller's order does
        // not matter.
        if (!AuthIsManifestPath(d.path) || (i > 0 && dirs[i - 1].path == d.path) || d.mode > AUTH_MANIFEST_MAX_MODE ||
            !ParentListed(dirs, d.path)) {
            *pReason = "bad or repeated directory " + d.path;
            return false;
        }
        if (!add("dir " + AuthModeText(d.mode) + " " + d.path + "\n", d.path)) return false;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const AUTH_MANIFEST_ENTRY& e = *files[i];
        // The mode and directory tests apply to version 2 alone; in version 1 e.mode is ignored
        // and not written.
        if (!AuthIsManifestPath(e.path) || (i > 0 && files[i - 1]->path == e.path) || e.size > AUTH_MAX_DECIMAL ||
            (v2 && (e.mode > AUTH_MANIFEST_MAX_MODE || !ParentListed(dirs, e.path) || IsListedDir(dirs, e.path)))) {
            *pReason = "bad or repeated file " + e.path;
            return false;
        }
        std::string line = "file " + std::to_string(e.size) + " " + AuthHex(e.hash.data(), e.hash.size()) + " ";
        if (v2) line += AuthModeText(e.mode) + " ";
        if (!add(line + e.path + "\n", e.path)) return false;
    }
    // The entry lines vary in length, so the total is tested once the text is built and before
    // *pText is set.
    if (text.size() > AUTH_MANIFEST_MAX_BYTES) {
        *pReason = "larger than " + std::to_string(AUTH_MANIFEST_MAX_BYTES) + " bytes";
        return false;
    }
    *pText = std::move(text);
    return true;
}
