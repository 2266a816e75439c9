// Replacing a set of files on a boot device partition so that a power cut
// or a kill finds either the whole old set or the whole new set.
//
// Every new file is first written beside the one it replaces under a
// staged name, ".<name>.new" in the same directory, and synced. The switch
// is then one tight sequence of system calls, with no tool, wait or pause
// inside it: the old checksum file of the set goes first, the staged files
// are renamed over the live ones, files the set drops are unlinked, and the
// new checksum file comes last; then the directories and the file system
// are synced. New files are thus never paired with the old checksum file.
// The partitions are small: each directory is one block, so a power cut
// sees the renames all or nothing once the final sync is done. A kill
// inside the sequence leaves staged names and no checksum file, which the
// next run cleans up (UPDTRemoveStagedLeftovers) and repairs from the
// verified backup.
#pragma once

#include <string>
#include <vector>

// The staged name of path: ".<name>.new" in the same directory.
std::string UPDTStagedPath(const std::string& path);

// Removes the staged names a dead run left in szDir (entries named
// ".*.new", and ".*.new.XXXXXX" of a rewrite of one), never following a
// link. 0, or -1 when one could not be removed.
int UPDTRemoveStagedLeftovers(const char* szDir);

// Copies szSource to the staged name of target with "/bin/cp" and szFlag
// ("-f" or "-af"), run in the working directory, and syncs the copy.
// Whatever stood at the staged name is removed first. The tool's result
// (positive exit status, or negative when it could not run), -1 when the
// copy could not be synced, else 0.
[[nodiscard]] int UPDTStageCopy(const char* szSource, const std::string& target, const char* szFlag);

// Syncs an existing file's data (opened without following a link). 0 or -1.
[[nodiscard]] int UPDTSyncFile(const std::string& path);

// Syncs a directory's entries. 0 or -1.
[[nodiscard]] int UPDTSyncDir(const std::string& dir);

// One switch: the staged files to rename over the live ones, the files to
// drop, and the set's checksum file. Staged files that were not switched
// are removed when the owner goes.
class FileSwitch {
public:
    FileSwitch() = default;
    ~FileSwitch();
    FileSwitch(const FileSwitch&) = delete;
    FileSwitch& operator=(const FileSwitch&) = delete;

    // path's staged file (already synced) replaces path.
    void Replace(const std::string& path) { replace_.push_back(path); }
    // path is dropped; absent is fine.
    void Remove(const std::string& path) { remove_.push_back(path); }
    // The set's checksum file: unlinked before anything else is switched,
    // and, when blStaged, its staged file renamed in last of all.
    void Checksum(const std::string& path, bool blStaged) {
        checksum_ = path;
        checksumStaged_ = blStaged;
    }
    bool Empty() const { return replace_.empty() && remove_.empty() && checksum_.empty(); }

    // Whether the set as the switch would leave it (the staged files under
    // their live names, the other files of the checksum file's directory
    // as they are) verifies against the staged checksum file. A view of
    // hard links in a staged directory beside the files is checked and
    // removed; the live files are not touched. 0 or -1.
    [[nodiscard]] int VerifyStaged() const;

    // Runs the switch and syncs. 0; -1 with errno and *pFailed (when given)
    // naming the path whose step failed. A failure of the very first step
    // (the old checksum file) leaves the live files untouched.
    [[nodiscard]] int Commit(std::string* pFailed = nullptr);

private:
    std::vector<std::string> replace_;
    std::vector<std::string> remove_;
    std::string checksum_;
    bool checksumStaged_ = false;
    bool committed_ = false;
};
