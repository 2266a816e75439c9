// The delta verb: a delta patch made from two full patches of this tool,
// and what inspect and verify show and check of one.
#pragma once

#include <string>
#include <vector>

#include <optional>

#include "tools/naos_patch/check_report.h"

namespace naospatch {

int DeltaVerb(const std::vector<std::string>& args);
extern const char kDeltaHelp[];

// The base and target of the delta patch in dir (none for a full patch).
// ToolError(kExitInput) for a delta file that does not read.
std::optional<CheckReport::Delta> ReadDeltaInfo(const std::string& dir);

// verify --base-root: every file the delta patch in dir refers to, checked
// under root as the appliance checks it. Empty when all match (or dir is
// no delta patch), else the reason naming the first file that differs.
std::string CheckDeltaBaseRoot(const std::string& dir, const std::string& root);

}  // namespace naospatch
