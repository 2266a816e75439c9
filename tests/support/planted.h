// What a local user may leave at a fixed name in "/tmp" in place of a file
// of root's: each kind plants the name in the appliance.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/appliance.h"

namespace testsupport {

struct Planting {
    const char* name;
    std::function<void()> plant;
};

// Another user's file with content, a file of root's that others may write,
// a link to a file of root's with content ("/tmp/root-file"), and a FIFO
// that no writer ever opens. Each removes what stood at path first.
inline std::vector<Planting> UntrustedPlantings(appliance::Appliance& a, const std::string& path,
                                                const std::string& content) {
    auto fresh = [&a, path] { a.Remove(path); };
    return {
        {"another user's file",
         [&a, path, content, fresh] {
             fresh();
             a.WriteFile(path, content);
             a.Chown(path);
         }},
        {"a file others may write",
         [&a, path, content, fresh] {
             fresh();
             a.WriteFile(path, content, 0666);
         }},
        {"a link to a file of root's",
         [&a, path, content, fresh] {
             fresh();
             a.WriteFile("/tmp/root-file", content);
             a.Symlink("/tmp/root-file", path);
         }},
        {"a FIFO",
         [&a, path, fresh] {
             fresh();
             if (a.Run({"/usr/bin/mkfifo", path}).status != 0) throw std::runtime_error("mkfifo " + path);
         }},
    };
}

}  // namespace testsupport
