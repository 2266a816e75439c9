// The checking verbs: verify (the appliance's decision, statuses and
// reasons, against a given trust store and floor) and inspect (what a
// person wants to see of a patch).
#pragma once

#include <string>
#include <vector>

namespace naospatch {

int VerifyVerb(const std::vector<std::string>& args);
int InspectVerb(const std::vector<std::string>& args);
extern const char kVerifyHelp[];
extern const char kInspectHelp[];

}  // namespace naospatch
