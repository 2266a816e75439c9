#include "tools/naos_patch/manifest_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "auth/file_hash.h"
#include "auth/signature_file.h"
#include "corelib/unique_fd.h"
#include "tools/naos_patch/cli.h"
#include "tools/naos_patch/files.h"

namespace naospatch {
namespace {

namespace fs = std::filesystem;

void Walk(const std::string& dir, const std::string& rel, AUTH_MANIFEST* pManifest) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(rel.empty() ? dir : dir + "/" + rel, ec))
        names.push_back(e.path().filename().string());
    if (ec) throw ToolError(kExitInput, "cannot list " + dir + "/" + rel + ": " + ec.message());
    for (const std::string& name : names) {
        std::string relPath = rel.empty() ? name : rel + "/" + name;
        if (rel.empty() && (name == AUTH_MANIFEST_FILE || name == AUTH_SIGNATURE_FILE)) continue;
        std::string path = dir + "/" + relPath;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) throw ToolError(kExitInput, "cannot read " + path + ": " + strerror(errno));
        if (S_ISDIR(st.st_mode)) {
            Walk(dir, relPath, pManifest);
            continue;
        }
        if (!S_ISREG(st.st_mode)) throw ToolError(kExitInput, path + " is neither a regular file nor a directory");
        if (!AuthIsManifestPath(relPath)) throw ToolError(kExitInput, path + ": a patch path holds only the characters ! to ~");
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        AUTH_MANIFEST_ENTRY entry;
        entry.path = relPath;
        if (!fd || AuthHashFd(fd.Get(), &entry.hash, &entry.size) != 0)
            throw ToolError(kExitInput, "cannot read " + path + ": " + strerror(errno));
        pManifest->files.push_back(std::move(entry));
    }
}

}  // namespace

void ListPatchFiles(const std::string& dir, AUTH_MANIFEST* pManifest) {
    pManifest->files.clear();
    Walk(dir, "", pManifest);
    std::sort(pManifest->files.begin(), pManifest->files.end(),
              [](const AUTH_MANIFEST_ENTRY& a, const AUTH_MANIFEST_ENTRY& b) { return a.path < b.path; });
}

std::string ManifestText(const AUTH_MANIFEST& manifest) {
    std::string text, why;
    if (!AuthWriteManifest(manifest, &text, &why)) throw ToolError(kExitInput, std::string(AUTH_MANIFEST_FILE) + ": " + why);
    return text;
}

AUTH_MANIFEST ReadManifest(const std::string& dir, std::string* pText) {
    *pText = ReadSmallFile(dir + "/" + AUTH_MANIFEST_FILE, AUTH_MANIFEST_MAX_BYTES);
    AUTH_MANIFEST manifest;
    std::string why;
    if (!AuthParseManifest(*pText, &manifest, &why))
        throw ToolError(kExitInput, dir + "/" + AUTH_MANIFEST_FILE + ": " + why);
    return manifest;
}

void CheckDirectoryMatches(const std::string& dir, const AUTH_MANIFEST& manifest) {
    AUTH_MANIFEST now;
    ListPatchFiles(dir, &now);
    std::map<std::string, const AUTH_MANIFEST_ENTRY*> listed;
    for (const auto& e : manifest.files) listed[e.path] = &e;
    for (const auto& e : now.files) {
        auto it = listed.find(e.path);
        if (it == listed.end()) throw ToolError(kExitInput, "file " + e.path + " is not listed in the manifest");
        if (it->second->size != e.size || it->second->hash != e.hash)
            throw ToolError(kExitInput, "file " + e.path + " differs from the manifest");
        listed.erase(it);
    }
    if (!listed.empty()) throw ToolError(kExitInput, "file " + listed.begin()->first + " of the manifest is missing");
}

}  // namespace naospatch
