// The simulated appliance: a disposable sandbox in which the real updater
// binary (and library code, in a forked child) runs with the appliance's real
// absolute paths.
//
// What a sandbox is:
//  - its own mount, IPC, UTS, network and PID namespaces; its first process
//    (the keeper) dies with the test process;
//  - a copy-on-write view of the host root (overlay, upper layer on a tmpfs),
//    fresh /proc, read-only /sys, a tmpfs /dev with the usual nodes, private
//    /tmp and /run, loopback up;
//  - /proc/sys/kernel is a tmpfs whose real entries are bound back, so that
//    invented kernel files (ardo_install_flag, ...) can be plain files;
//  - a collector bound on /dev/log that records every syslog(3) datagram;
//  - block devices that are loop devices over images kept on the sandbox's
//    tmpfs, with nodes named as the appliance names them.
// Nothing is left on the host: the images live on the sandbox tmpfs, loop
// devices are auto-clearing and held by this object, semaphores live in the
// private IPC namespace, and mounts vanish with the mount namespace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/unique_fd.h"

namespace appliance {

struct RunResult {
    int status = -1;        // exit code 0..255, or 128 + signal number
    std::string out;        // standard output
    std::string err;        // standard error
};

struct SyslogLine {
    int priority = 0;       // the <PRI> value: facility user, so LOG_ERR is 11
    std::string ident;      // program name before ": "
    std::string message;    // text after "ident: " (with the unit:line prefix)
    std::string raw;        // the datagram as received
};

struct RunOptions {
    std::string cwd = "/";
    std::map<std::string, std::string> env;   // added to the default environment
    std::string input;                          // standard input (empty: /dev/null)
    std::string output;                         // a file in the sandbox for standard output
                                                // (created or truncated; empty: collected)
};

// Options that send standard output to a file in the sandbox.
// A process traced by strace cannot run the leak checker of the sanitizer
// build: a test calls this in the child, before it executes strace.
inline void WithoutLeakCheck() {
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
}

inline RunOptions OutputTo(std::string path) {
    RunOptions options;
    options.output = std::move(path);
    return options;
}

// A partition of a disk made by AddDisk.
struct PartitionSpec {
    uint64_t startSector = 0;   // 512-byte sectors
    uint64_t sectors = 0;
    std::string fsType;         // "", "ext2", "ext4", "vfat"
};

class Appliance {
public:
    Appliance();
    ~Appliance();
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    // Host-side path of an appliance path (through the keeper's root).
    std::string HostPath(const std::string& path) const;

    // Files inside the appliance. Parent directories are created as needed.
    void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
    std::string ReadFile(const std::string& path) const;   // throws if missing
    bool Exists(const std::string& path) const;             // lstat-based
    void MakeDirs(const std::string& path, mode_t mode = 0755);
    void Remove(const std::string& path);                   // recursive, quiet
    void Symlink(const std::string& target, const std::string& linkPath);
    // Gives the entry (a link itself, not its target) to another user, as
    // if that user had planted it.
    void Chown(const std::string& path, uid_t uid = 1000);
    // A stand-in for an appliance tool: "#!/bin/sh" followed by body, mode 0755.
    void InstallScript(const std::string& path, std::string_view body);
    // Copies the updater binary under test to path (mode 0755).
    void InstallUpdater(const std::string& path);

    // A kernel file /proc/sys/kernel/<name> with the given content.
    void SetKernelFile(const std::string& name, std::string_view content);

    // Runs a program inside, from an argument vector, and waits for it.
    RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});
    // Runs fn in a forked child inside (all namespaces, root "/", cwd "/").
    // Its return value is the exit status; what it prints is captured.
    RunResult RunFn(const std::function<int()>& fn);

    // Every syslog line received so far (drains the socket first).
    std::vector<SyslogLine> Syslog();
    // Messages only, in order.
    std::vector<std::string> SyslogMessages();
    void ClearSyslog();

    // Block devices. Each creates an image on the sandbox tmpfs, attaches an
    // auto-clearing loop device and makes a block node at devPath.
    // fsType "" leaves the image zeroed; "ext2", "ext4" and "vfat" format it.
    // populateFrom (an appliance directory) fills an ext2/ext4 image.
    void AddBlockDevice(const std::string& devPath, uint64_t bytes, const std::string& fsType = "",
                        const std::string& populateFrom = "");
    // A disk image with one loop device for the whole disk (devPath) and one
    // per partition (devPath + "1", "2", ...). No partition table is written:
    // the kernel does not scan it here, and the appliance's sfdisk is a
    // stand-in anyway.
    void AddDisk(const std::string& devPath, uint64_t totalSectors, const std::vector<PartitionSpec>& parts);
    // A data volume: a new file system of the given size mounted at
    // mountPoint, on a block node named devPath (default "/dev/vg1/<name>").
    void AddVolume(const std::string& mountPoint, uint64_t bytes, const std::string& fsType = "ext4",
                   bool readOnly = false, const std::string& devPath = "");
    // Mounts an existing device inside; flags are mount(2) flags. Throws on failure.
    void Mount(const std::string& devPath, const std::string& mountPoint, const std::string& fsType,
               unsigned long flags = 0, const std::string& data = "");
    void Umount(const std::string& mountPoint);
    // Copies the whole content of a device's image out (for byte comparisons).
    std::string ReadDevice(const std::string& devPath) const;

    // The keeper's pid in the host's PID namespace.
    pid_t KeeperPid() const { return keeper_; }
    // Loop device numbers this sandbox holds (for cleanup checks).
    std::vector<int> LoopNumbers() const;

private:
    struct Loop {
        int number;
        int fd;
        std::string devPath;
        std::string image;
    };

    std::string NextImagePath();
    // A new sparse image file of bytes at NextImagePath(); throws.
    std::string NewImage(uint64_t bytes);
    int AttachLoop(const std::string& image, uint64_t offset, uint64_t size, const std::string& devPath);
    void MakeNode(const std::string& devPath, int major, int minor);
    void Format(const std::string& device, const std::string& fsType, const std::string& populateFrom);
    RunResult Spawn(const std::function<int()>& child, const std::string& input);
    // Opens path as a process inside sees it, from this process (no fork):
    // the walk stays in the appliance's root, through its mounts; a path
    // under "/proc", whose "self" means the caller, is not for this.
    UniqueFd OpenInside(const std::string& path, int flags) const;
    // The parent directory of path inside (made as needed), as an O_PATH
    // descriptor; throws.
    UniqueFd ParentInside(const std::string& path) const;
    void Drain();
    void Check(const RunResult& r, const std::string& what) const;
    void Teardown();

    pid_t outer_ = -1;          // parent of the keeper, in the host's namespaces
    pid_t keeper_ = -1;
    int keeperPipe_ = -1;       // write end; the keeper exits when it closes
    int syslogFd_ = -1;
    int rootFd_ = -1;           // the keeper's root (O_PATH), for reads from this side
    std::vector<SyslogLine> syslog_;
    std::vector<Loop> loops_;
    std::string tag_;           // unique per sandbox, in image names
    int imageCount_ = 0;
};

// The updater binary under test.
std::string UpdaterBinary();

}  // namespace appliance
