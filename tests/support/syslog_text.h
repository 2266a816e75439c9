// Texts of collected system-log lines without their "<unit>:<line> " prefix,
// so that tests do not depend on line numbers.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "support/appliance.h"

namespace testsupport {

// The texts of the lines logged by unit at priority, in order.
inline std::vector<std::string> LogTexts(const std::vector<appliance::SyslogLine>& lines, const std::string& unit,
                                         int priority = 11 /* user.err */) {
    const std::regex prefix("^" + unit + ":[0-9]+ ");
    std::vector<std::string> texts;
    for (const auto& l : lines) {
        std::smatch m;
        if (l.priority == priority && std::regex_search(l.message, m, prefix)) texts.push_back(m.suffix());
    }
    return texts;
}

}  // namespace testsupport
