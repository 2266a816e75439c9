// The boot device of a boot test: the running system's files the boot units
// read, partitions seeded with a sample patch's files, and what a partition
// holds afterwards.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "boot/boot_lock.h"
#include "support/appliance.h"
#include "support/sample_patch.h"
#include "updater/boot_media/install.h"
#include "updater/common/run_context.h"

namespace testsupport {

inline constexpr char kBootDev[] = "/dev/ardoboot2";
inline constexpr char kFactoryDev[] = "/dev/ardoboot1";
// The patch directory of the boot tests, on the default volume.
inline constexpr char kBootPatchDir[] = "/volume1/upd@te";

// Runs fn inside, in the patch directory, after setting ctx (the run
// context the code under test is given) to the run options of a full
// update on "/volume1". The system log starts empty.
inline appliance::RunResult InPatch(appliance::Appliance& a, UPDT_RUN_CONTEXT& ctx, const std::function<int()>& fn,
                                    bool emmc = false) {
    a.ClearSyslog();
    return a.RunFn([&] {
        if (chdir(kBootPatchDir) != 0) return 100;
        ctx = {};
        ctx.patchDir = kBootPatchDir;
        ctx.emmcBoot = emmc;
        return fn();
    });
}

// The install counter at rest and the running system's version and
// information files.
inline void PrepareBootSystem(appliance::Appliance& a) {
    a.SetKernelFile("ardo_install_flag", "0");
    a.WriteFile("/etc.defaults/VERSION", SampleSystemVersion());
    a.WriteFile("/etc.defaults/ardoinfo.conf", SampleSystemInfo());
}

// An ext2 partition device of the given size holding the files of a sample
// patch (with their "checksum.ardo"). false when the files could not be
// written.
inline bool AddBootPartition(appliance::Appliance& a, const SamplePatch& files, uint64_t bytes = 32 << 20,
                             const std::string& dev = kBootDev) {
    if (a.RunFn([&] { return WriteSamplePatch("/seed/part", files); }).status != 0) return false;
    a.AddBlockDevice(dev, bytes, "ext2", "/seed/part");
    a.Remove("/seed");
    return true;
}

// An ext2 factory partition holding the given files (paths from its root).
inline void AddFactoryPartition(appliance::Appliance& a, const std::map<std::string, std::string>& files,
                                uint64_t bytes = 4 << 20) {
    for (const auto& [path, content] : files) a.WriteFile("/seed/part/" + path, content);
    a.MakeDirs("/seed/part");
    a.AddBlockDevice(kFactoryDev, bytes, "ext2", "/seed/part");
    a.Remove("/seed");
}

// One file of a partition, or "(none)".
inline std::string PartitionFile(appliance::Appliance& a, const std::string& dev, const std::string& path) {
    a.Mount(dev, "/mnt/part", "ext2");
    const std::string file = "/mnt/part/" + path;
    std::string text = a.Exists(file) ? a.ReadFile(file) : "(none)";
    a.Umount("/mnt/part");
    return text;
}

// Names and contents of the regular files of a partition (or of one of its
// directories).
inline std::map<std::string, std::string> PartitionFiles(appliance::Appliance& a, const std::string& dev,
                                                         const std::string& sub = "") {
    const std::string dir = "/mnt/part/" + sub;
    a.Mount(dev, "/mnt/part", "ext2");
    auto r = a.RunFn([&] {
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.is_regular_file()) printf("%s\n", e.path().filename().c_str());
        return 0;
    });
    std::map<std::string, std::string> files;
    std::istringstream names(r.out);
    for (std::string n; std::getline(names, n);) files[n] = a.ReadFile(dir + n);
    a.Umount("/mnt/part");
    return files;
}

// ARDOBootVerifyPatch of the boot partition as mounted by the library: "0"
// when it matches its checksum file, "-1" when not (exit 10: no mount).
inline appliance::RunResult VerifyBootPartition(appliance::Appliance& a) {
    return a.RunFn([] {
        if (ARDOBootMount() != 0) return 10;
        printf("%d", ARDOBootVerifyPatch(ARDO_BOOT_MOUNT_POINT));
        ARDOBootUmount();
        return 0;
    });
}

}  // namespace testsupport
