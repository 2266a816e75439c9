// The delta of a new root tar against the files of an old one (the files an
// appliance installed from it). Per member of the new tar: its headers as
// literal bytes, then its content as literal bytes, as the same content as
// an old file, or as patches against an old file, whichever measures
// smallest. Old files are candidates by the same path, by the path with
// its version numbers set aside (a renamed library, a kernel's module
// tree), by the same name in another directory (a moved file) and by equal
// content; files under the paths users change (DeltaIsUserPath) never are.
// The members are measured on several threads; the result does not depend
// on their number.
#pragma once

#include <cstdint>
#include <string>

#include "auth/file_hash.h"
#include "tools/naos_patch/tar_index.h"

namespace naospatch {

struct DeltaEncodeOptions {
    int level = 19;            // zstd level of the patches and of the command stream
    unsigned threads = 0;      // 0: every online core, at most 8
    bool progress = false;     // a line per phase on standard error
    std::string workDir;       // for the writer's temporary files
    unsigned baseMajor = 0, baseMinor = 0;
    uint32_t baseBuild = 0;
};

struct DeltaEncodeStats {
    uint64_t sameFiles = 0, patchedFiles = 0, literalFiles = 0;
    uint64_t viewedFiles = 0;                                      // given as their inflated view
    uint64_t sameBytes = 0, patchedBytes = 0, literalBytes = 0;   // of the target's file contents
    uint64_t patchSection = 0;                                     // bytes of the patch frames
    uint64_t streamBytes = 0;                                      // bytes of the command stream
    uint64_t deltaBytes = 0;
    size_t baseFiles = 0;
};

// Writes the delta file to outFd (new, empty). oldFd/newFd: the tars, of
// newSize bytes and hash newHash for the new one. ToolError on failure.
DeltaEncodeStats EncodeDelta(int oldFd, const TarIndex& oldIndex, int newFd, const TarIndex& newIndex, uint64_t newSize,
                             const AuthDigest& newHash, int outFd, const DeltaEncodeOptions& options);

}  // namespace naospatch
