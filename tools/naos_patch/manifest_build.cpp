/*
 * Turns a patch directory into a manifest and compares a directory with one. Walk descends the
 * tree, refuses what a patch may not hold and hashes the files; ListPatchFiles sorts what it
 * gathered, so the result does not depend on the order in which the file system lists names.
 * CheckDirectoryMatches makes a fresh listing in the same way and sets it against the manifest it
 * is given. ManifestText and ReadManifest convert between structure and bytes and turn a refusal
 * into a ToolError with its reason.
 */
#include "tools/naos_patch/manifest_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// What the appliance refuses in any patch: set-uid, set-gid, sticky, a
// file capability. Named here, before anything is signed.
void CheckNotSpecial(const std::string& path, const struct stat& st) {
    if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX))
        throw ToolError(kExitInput, path + " is set-uid, set-gid or sticky (mode " + AuthModeText(st.st_mode & 07777) +
                                        "); a patch holds none");
    // With a null buffer of size 0 the call returns only the attribute's length, so any result
    // from 0 up means that it is there.
    if (lgetxattr(path.c_str(), "security.capability", nullptr, 0) >= 0)
        throw ToolError(kExitInput, path + " has file capabilities; a patch holds none");
}

// rel is the path below dir, empty at the top. Entries are appended as they are met, a directory
// before its contents.
void Walk(const std::string& dir, const std::string& rel, AUTH_MANIFEST* pManifest) {
    // The names are gathered first so that the directory is closed before the descent; a deep tree
    // does not keep one open per level.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(rel.empty() ? dir : dir + "/" + rel, ec))
        names.push_back(e.path().filename().string());
    // If the directory cannot be opened the loop runs zero times, and without this test it would
    // pass for an empty one.
    if (ec) throw ToolError(kExitInput, "cannot list " + dir + "/" + rel + ": " + ec.message());
    for (const std::string& name : names) {
        std::string relPath = rel.empty() ? name : rel + "/" + name;
        // Left out at the top only; a file of the same name in a subdirectory is listed like any
        // other.
        if (rel.empty() && (name == AUTH_MANIFEST_FILE || name == AUTH_SIGNATURE_FILE)) continue;
        std::string path = dir + "/" + relPath;
        struct stat st {};
        // lstat looks at a link itself, so the type test below refuses it where stat would have
        // followed it.
        if (lstat(path.c_str(), &st) != 0) throw ToolError(kExitInput, "cannot read " + path + ": " + strerror(errno));
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            throw ToolError(kExitInput, path + " is neither a regular file nor a directory");
        if (!AuthIsManifestPath(relPath)) throw ToolError(kExitInput, path + ": a patch path holds only the characters ! to ~");
        CheckNotSpecial(path, st);
        if (S_ISDIR(st.st_mode)) {
            pManifest->dirs.push_back({relPath, static_cast<uint32_t>(st.st_mode & 0777)});
            Walk(dir, relPath, pManifest);
            continue;
        }
        // The entry may have been exchanged since lstat: O_NOFOLLOW refuses a link in its place,
        // and O_NONBLOCK keeps the open from waiting on a FIFO.
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        AUTH_MANIFEST_ENTRY entry;
        entry.path = relPath;
        entry.mode = static_cast<uint32_t>(st.st_mode & 0777);
        if (!fd || AuthHashFd(fd.Get(), &entry.hash, &entry.size) != 0)
            throw ToolError(kExitInput, "cannot read " + path + ": " + strerror(errno));
        pManifest->files.push_back(std::move(entry));
    }
}

}  // namespace

void ListPatchFiles(const std::string& dir, AUTH_MANIFEST* pManifest) {
    pManifest->files.clear();
    pManifest->dirs.clear();
    pManifest->manifestVersion = AUTH_MANIFEST_VERSION;
    Walk(dir, "", pManifest);
    // Whole paths are compared byte by byte: "a-b" sorts before "a/b", because '-' is 0x2D and '/'
    // is 0x2F.
    std::sort(pManifest->files.begin(), pManifest->files.end(),
              [](const AUTH_MANIFEST_ENTRY& a, const AUTH_MANIFEST_ENTRY& b) { return a.path < b.path; });
    std::sort(pManifest->dirs.begin(), pManifest->dirs.end(),
              [](const AUTH_MANIFEST_DIR& a, const AUTH_MANIFEST_DIR& b) { return a.path < b.path; });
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

// Each entry found on disk is looked up, compared and struck off the maps, so whatever is left at
// the end is in the manifest but not in the directory.
void CheckDirectoryMatches(const std::string& dir, const AUTH_MANIFEST& manifest) {
    AUTH_MANIFEST now;
    ListPatchFiles(dir, &now);
    // A version 1 manifest lists files only, without modes.
    const bool modes = manifest.manifestVersion >= 2;
    // Points into manifest.files, which stays unchanged for the whole call.
    std::map<std::string, const AUTH_MANIFEST_ENTRY*> listed;
    for (const auto& e : manifest.files) listed[e.path] = &e;
    std::map<std::string, uint32_t> dirs;
    for (const auto& d : manifest.dirs) dirs[d.path] = d.mode;
    auto differs = [](const std::string& what, uint32_t mode, uint32_t listedMode) {
        return ToolError(kExitInput, what + " has mode " + AuthModeText(mode) + ", the manifest says " + AuthModeText(listedMode));
    };
    for (const auto& d : modes ? now.dirs : std::vector<AUTH_MANIFEST_DIR>{}) {
        auto it = dirs.find(d.path);
        if (it == dirs.end()) throw ToolError(kExitInput, "directory " + d.path + " is not listed in the manifest");
        if (it->second != d.mode) throw differs("directory " + d.path, d.mode, it->second);
        dirs.erase(it);
    }
    for (const auto& e : now.files) {
        auto it = listed.find(e.path);
        if (it == listed.end()) throw ToolError(kExitInput, "file " + e.path + " is not listed in the manifest");
        // Content comes before mode, so a file that changed in both is reported as differing.
        if (it->second->size != e.size || it->second->hash != e.hash)
            throw ToolError(kExitInput, "file " + e.path + " differs from the manifest");
        if (modes && it->second->mode != e.mode) throw differs("file " + e.path, e.mode, it->second->mode);
        listed.erase(it);
    }
    // The map is ordered, so the first missing path in byte order is the one named.
    if (!listed.empty()) throw ToolError(kExitInput, "file " + listed.begin()->first + " of the manifest is missing");
    if (!dirs.empty()) throw ToolError(kExitInput, "directory " + dirs.begin()->first + " of the manifest is missing");
}

}  // namespace naospatch
