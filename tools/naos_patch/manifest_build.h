// The manifest of a patch directory as it is: every file under it (the
// manifest and signature files aside) with its size and hash, and the
// directory's own fields. Used by create, and by sign to check that the
// directory still matches the manifest it signs.
#pragma once

#include <string>

#include "auth/manifest.h"

namespace naospatch {

// Lists and hashes the files of dir into pManifest->files (sorted).
// A link, FIFO or other special entry is ToolError(kExitInput).
void ListPatchFiles(const std::string& dir, AUTH_MANIFEST* pManifest);

// The manifest's bytes; ToolError(kExitInput) with the writer's reason.
std::string ManifestText(const AUTH_MANIFEST& manifest);

// Reads and parses dir/patch.manifest; its exact bytes go to pText.
AUTH_MANIFEST ReadManifest(const std::string& dir, std::string* pText);

// ToolError(kExitInput) naming the first file where dir and the manifest
// differ (a file added, removed or changed since the manifest was made).
void CheckDirectoryMatches(const std::string& dir, const AUTH_MANIFEST& manifest);

}  // namespace naospatch
