#include "auth/manifest.h"

#include <algorithm>

#include "auth/fields.h"

namespace {
constexpr char kHeader[] = "naos-patch-manifest";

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
}  // namespace

bool AuthIsManifestPath(std::string_view path) {
    if (!AuthIsToken(path, AUTH_MANIFEST_MAX_LINE)) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool AuthParseManifest(std::string_view text, AUTH_MANIFEST* pManifest, std::string* pReason) {
    std::vector<AUTH_LINE> lines;
    if (!AuthSplitLines(text, AUTH_MANIFEST_MAX_LINE, AUTH_MANIFEST_MAX_BYTES, &lines, pReason)) return false;
    if (lines.size() < 6) {
        *pReason = "incomplete (" + std::to_string(lines.size()) + " lines)";
        return false;
    }
    AUTH_MANIFEST m;
    std::string_view v;
    if (!HeadLine(lines[0], kHeader, &v, pReason)) return false;
    if (v != "1") {
        *pReason = At(lines[0], "unknown manifest version");
        return false;
    }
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
        *pReason = "more than " + std::to_string(AUTH_MANIFEST_MAX_FILES) + " files";
        return false;
    }
    m.files.reserve(lines.size() - 6);
    for (size_t i = 6; i < lines.size(); ++i) {
        const AUTH_LINE& line = lines[i];
        if (line.fields.size() != 4 || line.fields[0] != "file") {
            *pReason = At(line, "expected \"file <size> <hash> <path>\"");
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
        if (!AuthIsManifestPath(line.fields[3])) {
            *pReason = At(line, "bad path");
            return false;
        }
        e.path = line.fields[3];
        if (!m.files.empty() && !(m.files.back().path < e.path)) {
            *pReason = At(line, "path out of order or repeated");
            return false;
        }
        m.files.push_back(std::move(e));
    }
    *pManifest = std::move(m);
    return true;
}

bool AuthWriteManifest(const AUTH_MANIFEST& manifest, std::string* pText, std::string* pReason) {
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
    std::vector<const AUTH_MANIFEST_ENTRY*> files;
    for (const AUTH_MANIFEST_ENTRY& e : manifest.files) files.push_back(&e);
    std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->path < b->path; });
    std::string text = std::string(kHeader) + " 1\nhash " + AUTH_HASH_NAME + "\nunique " + manifest.unique +
                       "\nversion " + manifest.version + "\nbuild " + manifest.build + "\ncounter " +
                       std::to_string(manifest.counter) + "\n";
    for (size_t i = 0; i < files.size(); ++i) {
        const AUTH_MANIFEST_ENTRY& e = *files[i];
        if (!AuthIsManifestPath(e.path) || (i > 0 && files[i - 1]->path == e.path) || e.size > AUTH_MAX_DECIMAL) {
            *pReason = "bad or repeated file " + e.path;
            return false;
        }
        std::string line = "file " + std::to_string(e.size) + " " + AuthHex(e.hash.data(), e.hash.size()) + " " +
                           e.path + "\n";
        if (line.size() > AUTH_MANIFEST_MAX_LINE) {
            *pReason = "line too long for " + e.path;
            return false;
        }
        text += line;
    }
    if (files.size() > AUTH_MANIFEST_MAX_FILES || text.size() > AUTH_MANIFEST_MAX_BYTES) {
        *pReason = "too many files";
        return false;
    }
    *pText = std::move(text);
    return true;
}
