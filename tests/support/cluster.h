// Test helpers for the cluster library and the cluster hooks: the texts of
// the cluster library's log lines, values of library calls made inside the
// appliance, and the state files of a running cluster node.
#pragma once

#include <cstdio>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/appliance.h"

namespace testsupport {

// Texts of the cluster library's lines "[HA-<level>] <unit>:<line>: text"
// of unit at priority, without that prefix.
inline std::vector<std::string> HALogTexts(const std::vector<appliance::SyslogLine>& lines, const std::string& unit,
                                           int priority) {
    const std::regex prefix(R"(^\[HA-(ERROR|INFO)\] )" + unit + ":[0-9]+: ");
    std::vector<std::string> texts;
    for (const auto& l : lines) {
        std::smatch m;
        if (l.priority == priority && std::regex_search(l.message, m, prefix)) texts.push_back(m.suffix());
    }
    return texts;
}

// The int that fn returns when called inside the appliance (any value, the
// negative ones included).
inline int Eval(appliance::Appliance& a, const std::function<int()>& fn) {
    auto r = a.RunFn([&] {
        printf("%d\n", fn());
        return 0;
    });
    if (r.status != 0) throw std::runtime_error("Eval: child failed: " + r.err);
    return std::stoi(r.out);
}

// A node on which the cluster service runs, with both parts of its cluster
// stack alive (their pid files name the appliance's first process).
inline void MakeRunningNode(appliance::Appliance& a, bool active) {
    a.WriteFile("/tmp/.ha.running", "");
    a.Remove("/tmp/.ha.not.running");
    if (active)
        a.WriteFile("/tmp/ha_role_active", "");
    else
        a.Remove("/tmp/ha_role_active");
    a.WriteFile("/var/run/corosync.pid", "1\n");
    a.WriteFile("/var/run/pacemaker.pid", "1\n");
}

}  // namespace testsupport
