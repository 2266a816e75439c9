// The root archive "hda1.tgz" of a patch: the root file system as a tar,
// compressed by "/usr/bin/xz" in independent blocks on all cores, so that
// the appliance decompresses it on all of its cores too; and what sign
// finds in it (the trust store the installed system will use).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corelib/unique_fd.h"
#include "tools/naos_patch/root_tar.h"

namespace naospatch {

struct RootArchiveOptions {
    std::string tree;        // a directory to put into the tar, or
    std::string tar;         // a tar file made elsewhere
    int preset = 6;          // xz preset 0..9
    uint64_t blockBytes = 0; // 0: three times the preset's dictionary
    int threads = 0;         // 0: every online core
    bool progress = false;   // a progress bar on standard error
    RootTarRules rules;      // what the root may hold
    // The tar of a tree: no time later than this (SOURCE_DATE_EPOCH).
    uint64_t timeLimit = 0;
};

// The root file system, checked and ready to be archived.
struct RootInput {
    UniqueFd tar;            // the tar file given, read from here
    uint64_t bytes = 0;      // of the tar (for a tree, an estimate)
};

// Checks the root before any work: a tar file against the rules
// (CheckRootTar); a tree for what a tar of it would hold (no device, FIFO
// or socket unless the rules allow devices and FIFOs; sockets never).
// ToolError(kExitInput) naming the input and the rule.
RootInput OpenRootInput(const RootArchiveOptions& options);

// Writes the archive to target (a new file, mode 0644). A tree becomes a
// reproducible tar: GNU format, members sorted by name, owners 0:0 as
// numbers without names (the tree's own numbers with keepOwners), times
// clamped to timeLimit, no extended attributes; a tar file is taken byte
// for byte. xz compresses in independent blocks of a fixed size, so that
// its output does not depend on the number of threads. Returns the bytes of
// the tar, which the appliance needs when it unpacks the archive.
// ToolError on any failure (the caller removes the half-written file with
// its directory).
uint64_t WriteRootArchive(const RootArchiveOptions& options, RootInput& input, const std::string& target);

// What a root archive holds at the path of the appliance's trust store, and
// beside it at that of the minimum rollback floor that goes with it.
struct RootTrustStore {
    bool present = false;    // a member of that name
    std::string problem;     // why the installed system would not use it ("" when it would)
    std::optional<uint64_t> minimum;   // the minimum floor, when a usable store has a usable one
    std::string minimumProblem;        // else, for a usable store, why not ("it is missing", ...)
};

// Decompresses the root archive (a patch's "hda1.tgz") and reads its tar to
// the end, the last member of a name being the one that counts: the trust
// store "etc.defaults/updater/trust.conf" must be a regular file of root's
// that group and others may not write, in directories that are likewise
// (those the archive holds), and parse as a usable store, as the installed
// system's updater requires; so must the minimum floor
// "etc.defaults/updater/rollback.minimum" beside it, which holds the
// decimal counter and LF. ToolError(kExitInput) when the archive cannot be
// read.
RootTrustStore FindRootTrustStore(const std::string& archive);

// The block size that xz gets for a preset when none is given.
uint64_t DefaultBlockBytes(int preset);

}  // namespace naospatch
