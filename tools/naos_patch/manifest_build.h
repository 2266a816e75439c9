// The manifest of a patch directory as it is: every directory under it with
// its mode and every file (the manifest and signature files aside) with its
// size, hash and mode, and the directory's own fields. Used by create, and by sign to check that the
// directory still matches the manifest it signs.
#pragma once

#include <string>

#include "auth/manifest.h"

namespace naospatch {

// Lists the directories of dir into pManifest->dirs and hashes its files
// into pManifest->files (sorted; the current manifest version). A link,
// FIFO or other special entry, and an entry that is set-uid, set-gid,
// sticky or has file capabilities, is ToolError(kExitInput).
void ListPatchFiles(const std::string& dir, AUTH_MANIFEST* pManifest);

// The manifest's bytes; ToolError(kExitInput) with the writer's reason.
std::string ManifestText(const AUTH_MANIFEST& manifest);

// Reads and parses dir/patch.manifest; its exact bytes go to pText.
AUTH_MANIFEST ReadManifest(const std::string& dir, std::string* pText);

// ToolError(kExitInput) naming the first entry where dir and the manifest
// differ (a file or, for a version 2 manifest, a directory added, removed
// or changed, its mode included, since the manifest was made).
void CheckDirectoryMatches(const std::string& dir, const AUTH_MANIFEST& manifest);

}  // namespace naospatch
