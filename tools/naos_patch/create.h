// The create verb: a whole patch directory from its inputs.
#pragma once

#include <string>
#include <vector>

namespace naospatch {

int CreateVerb(const std::vector<std::string>& args);
extern const char kCreateHelp[];

}  // namespace naospatch
