/*
 * Builds the authentication files of a test patch and writes them into its directory. SignPatch
 * has ManifestFor walk and hash the tree, then hands that exact text to SignaturesFor, so the
 * signatures cover the same bytes that are written as the manifest. The functions that build text
 * throw std::runtime_error on failure, which SignPatch turns into a message and -1. The patch's
 * files must be in place, with their final modes, before signing, since the manifest records what
 * it finds.
 */
#include "tests/support/signed_patch.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "auth/fields.h"
#include "auth/manifest.h"
#include "auth/signature_file.h"
#include "corelib/unique_fd.h"

namespace testsupport {

namespace fs = std::filesystem;

TestKey NewTestKey() {
    TestKey key;
    if (!AuthMakeKeyPair(&key.pair)) throw std::runtime_error("key generation failed");
    key.id = AuthKeyId(key.pair.publicKey);
    return key;
}

int GiveFileCapability(const std::string& path) {
    vfs_cap_data cap{};
    // The kernel keeps this attribute little-endian, hence the htole32 calls. data[0] holds
    // capabilities 0 to 31, and CAP_NET_BIND_SERVICE is 10, so the permitted word becomes 0x400.
    cap.magic_etc = htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
    cap.data[0].permitted = htole32(1u << CAP_NET_BIND_SERVICE);
    return setxattr(path.c_str(), "security.capability", &cap, XATTR_CAPS_SZ_2, 0);
}

std::string SampleUnique() { return "ardo_x86_64_qn480"; }

std::string ManifestFor(const std::string& dir, const SignOptions& options) {
    AUTH_MANIFEST m;
    m.unique = options.unique.empty() ? SampleUnique() : options.unique;
    m.version = options.version;
    m.build = options.build;
    m.counter = options.counter;
    m.manifestVersion = options.manifestVersion;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // The mask keeps the set-ID and sticky bits beside the permissions.
        uint32_t mode = static_cast<uint32_t>(e.symlink_status().permissions()) & 07777;
        // is_directory() and is_regular_file() follow links, so this test must come first, or a
        // link to a directory would be listed as a directory.
        if (e.is_symlink()) continue;
        if (e.is_directory() && options.manifestVersion >= 2) {
            m.dirs.push_back({rel, mode});
            continue;
        }
        if (!e.is_regular_file()) continue;
        // rel is relative to dir, so only the two files at the top are left out; files of the same
        // names in a subdirectory are listed. Without this, signing a directory again would list
        // its old signature file.
        if (rel == AUTH_MANIFEST_FILE || rel == AUTH_SIGNATURE_FILE) continue;
        UniqueFd fd(open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
        AUTH_MANIFEST_ENTRY entry;
        entry.path = rel;
        entry.mode = options.manifestVersion >= 2 ? mode : 0;
        if (!fd || AuthHashFd(fd.Get(), &entry.hash, &entry.size) != 0)
            throw std::runtime_error("cannot hash " + e.path().string());
        m.files.push_back(std::move(entry));
    }
    std::string text, why;
    if (!AuthWriteManifest(m, &text, &why)) throw std::runtime_error("manifest: " + why);
    return text;
}

std::string SignaturesFor(const std::string& manifest, const std::vector<const TestKey*>& signers) {
    std::vector<AUTH_SIGNATURE> sigs;
    for (const TestKey* key : signers) {
        AUTH_SIGNATURE sig;
        if (!AuthSign(manifest, key->pair.secretKey, &sig)) throw std::runtime_error("signing failed");
        sigs.push_back(sig);
    }
    std::string text, why;
    if (!AuthWriteSignatures(sigs, &text, &why)) throw std::runtime_error("signatures: " + why);
    return text;
}

int SignPatch(const std::string& dir, const SignOptions& options) {
    try {
        std::string manifest = ManifestFor(dir, options);
        std::ofstream(dir + "/" + AUTH_MANIFEST_FILE, std::ios::binary) << manifest;
        std::ofstream(dir + "/" + AUTH_SIGNATURE_FILE, std::ios::binary) << SignaturesFor(manifest, options.signers);
    } catch (const std::exception& e) {
        std::cerr << "SignPatch: " << e.what() << "\n";
        return -1;
    }
    return 0;
}

std::string TrustStoreText(unsigned threshold, const std::vector<const TestKey*>& keys,
                           const std::vector<const TestKey*>& revoked) {
    AUTH_TRUST_STORE store;
    store.threshold = threshold;
    for (const TestKey* key : keys) store.keys.push_back({key->id, key->pair.publicKey});
    for (const TestKey* key : revoked) store.revoked.push_back(key->id);
    std::string text, why;
    if (!AuthWriteTrustStore(store, &text, &why)) throw std::runtime_error("trust store: " + why);
    return text;
}

}  // namespace testsupport
