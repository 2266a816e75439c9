// The signing verbs: sign (with a key file), manifest (the exact bytes to
// sign elsewhere), attach (a signature made elsewhere, checked first) and
// trust (a trust store for a system image).
#pragma once

#include <string>
#include <vector>

namespace naospatch {

int SignVerb(const std::vector<std::string>& args);
int ManifestVerb(const std::vector<std::string>& args);
int AttachVerb(const std::vector<std::string>& args);
int TrustVerb(const std::vector<std::string>& args);
extern const char kSignHelp[];
extern const char kManifestHelp[];
extern const char kAttachHelp[];
extern const char kTrustHelp[];

}  // namespace naospatch
