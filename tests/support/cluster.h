// Test helpers for the cluster library and the cluster hooks: the texts of
// the cluster library's log lines, values of library calls made inside the
// appliance, and the state files of a running cluster node.
#pragma once

#include <unistd.h>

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

// The partner node: a network namespace "partner" inside the appliance,
// joined to it by a veth pair (this node 10.254.0.1, the partner
// 10.254.0.2), running a real rsync daemon on port 874 with the module
// "ardoha_root" rooted at kPartnerRoot, for user root with password
// kPartnerPassword.
inline constexpr char kPartnerAddress[] = "10.254.0.2";
inline constexpr char kPartnerRoot[] = "/partner/root";
inline constexpr char kPartnerPassword[] = "partner-secret";

inline void StartPartner(appliance::Appliance& a) {
    a.WriteFile("/etc/partner/rsyncd.conf",
                "pid file = /run/partner-rsyncd.pid\n"
                "use chroot = no\n"
                "uid = root\n"
                "gid = root\n"
                "[ardoha_root]\n"
                "path = /partner/root\n"
                "read only = no\n"
                "auth users = root\n"
                "secrets file = /etc/partner/rsyncd.secrets\n");
    a.WriteFile("/etc/partner/rsyncd.secrets", std::string("root:") + kPartnerPassword + "\n", 0600);
    a.MakeDirs(kPartnerRoot);
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/sbin/ip", "netns", "add", "partner"},
        {"/usr/sbin/ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", "partner"},
        {"/usr/sbin/ip", "addr", "add", "10.254.0.1/24", "dev", "veth0"},
        {"/usr/sbin/ip", "link", "set", "veth0", "up"},
        {"/usr/sbin/ip", "netns", "exec", "partner", "/usr/sbin/ip", "link", "set", "lo", "up"},
        {"/usr/sbin/ip", "netns", "exec", "partner", "/usr/sbin/ip", "addr", "add", "10.254.0.2/24", "dev", "veth1"},
        {"/usr/sbin/ip", "netns", "exec", "partner", "/usr/sbin/ip", "link", "set", "veth1", "up"},
        {"/usr/sbin/ip", "netns", "exec", "partner", "/usr/bin/rsync", "--daemon", "--config=/etc/partner/rsyncd.conf",
         "--port=874", "--address=10.254.0.2"},
    };
    for (const auto& step : steps) {
        auto r = a.Run(step);
        if (r.status != 0) throw std::runtime_error("StartPartner: " + step[1] + " " + step[2] + ": " + r.err);
    }
    // The daemon forks into the background: wait until it listens.
    for (int i = 0; i < 100; i++) {
        auto r = a.Run({"/usr/sbin/ip", "netns", "exec", "partner", "/usr/bin/ss", "-Hltn", "sport = :874"});
        if (r.status == 0 && r.out.find("874") != std::string::npos) return;
        usleep(50000);
    }
    throw std::runtime_error("StartPartner: the rsync daemon does not listen");
}

}  // namespace testsupport
