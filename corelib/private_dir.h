// A private working directory: a new directory of root's, mode 0700, under
// a name nobody can foresee (mkdtemp), removed with whatever it holds when
// its owner goes. What a run unpacks there can be neither planted nor read
// nor changed by another user, and nothing of it is left in the place it
// came from.
#pragma once

#include <string>

class PrivateDir {
public:
    PrivateDir() = default;
    ~PrivateDir() { Remove(); }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    // Makes "<parent>/<prefix>XXXXXX". The parent and every directory
    // above it must be root's and closed to others unless sticky (as
    // "/tmp"), so that no other user can move the new directory away or
    // put another in its place. Removes a directory this owner held
    // before. 0, or -1 with errno (EPERM for such a parent).
    [[nodiscard]] int Create(const std::string& parent, const std::string& prefix);

    // Empty until Create succeeded.
    const std::string& Path() const { return path_; }

    // Removes the directory and its content now (never following a link;
    // errno is kept).
    void Remove();

private:
    std::string path_;
};
