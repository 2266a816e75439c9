// A listing of a directory tree inside the appliance that changes whenever
// anything in it changes but its times: every entry's kind, mode, owner,
// size, link target and relative path, and the SHA-256 of every regular
// file. Two listings are equal when the tree is byte for byte the same.
#pragma once

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/appliance.h"

namespace testsupport {

inline std::string TreeListing(appliance::Appliance& a, const std::string& dir) {
    auto run = [&](const std::vector<std::string>& argv) {
        appliance::RunResult r = a.Run(argv);
        if (r.status != 0) throw std::runtime_error("listing " + dir + ": " + argv[0] + ": " + r.err);
        return r.out;
    };
    std::string entries = run({"/usr/bin/find", dir, "-printf", "%y %m %U:%G %s %P -> %l\\n"});
    std::string hashes = run({"/usr/bin/find", dir, "-type", "f", "-exec", "/usr/bin/sha256sum", "{}", "+"});
    std::vector<std::string> lines;
    for (const std::string* text : {&entries, &hashes}) {
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

}  // namespace testsupport
