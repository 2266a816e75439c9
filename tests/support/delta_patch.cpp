/*
 * Builds a signed delta patch inside the appliance and leaves the old system installed for it to
 * update. PrepareFullUpdate first supplies the images and tools, which are moved aside as inputs
 * for two new full patches. WriteTrees writes an old and a new root tree, and the trust store goes
 * into both before the tool packs them. Each full patch is signed, the delta is computed from the
 * pair and signed in turn, and the old root archive is unpacked on /dev/md0. The sizes, the new
 * tar and the tool's summary go back to the caller.
 */
#include "support/delta_patch.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/created_patch.h"
#include "support/deflate_files.h"
#include "support/full_patch.h"
#include "support/sample_patch.h"

namespace testsupport {
namespace {

constexpr char kTrees[] = "/root/maker/trees";

// XOR with 0x5A changes the byte whatever its value (0x41 becomes 0x1B) and keeps the length.
// Positions wrap at the size, so s must not be empty; a position met twice is restored.
std::string Changed(std::string s, std::initializer_list<size_t> at) {
    for (size_t i : at) s[i % s.size()] = static_cast<char>(s[i % s.size()] ^ 0x5A);
    return s;
}

void WriteTrees(appliance::Appliance& app, const DeltaPatchOptions& o) {
    // The trailing slashes matter: the file names are appended as they are, without a leading one.
    const std::string oldRoot = std::string(kTrees) + "/old/", newRoot = std::string(kTrees) + "/new/";
    const std::string prog = SampleContent("prog", 200000, 7), lib = SampleContent("libx", 150000, 7);
    const std::string doc = SampleContent("doc", 40000, 7), tool = SampleContent("tool", 60000, 7);
    app.WriteFile(oldRoot + kDeltaChangedFile, prog, 0755);
    app.WriteFile(oldRoot + kDeltaRenamedFile, lib);
    app.WriteFile(oldRoot + "usr/share/doc/pkg/README", doc);
    app.WriteFile(oldRoot + "usr/bin/tool", tool, 0755);
    app.WriteFile(oldRoot + "etc/motd", "welcome to 6.2\n");
    app.WriteFile(newRoot + kDeltaChangedFile, Changed(prog, {1000, 150000}), 0755);
    app.WriteFile(newRoot + "usr/lib/libx.so.1.1", Changed(lib, {500}));
    app.WriteFile(newRoot + "usr/share/doc/pkg/README", doc);
    app.WriteFile(newRoot + "usr/sbin/tool", Changed(tool, {30000}), 0755);
    app.WriteFile(newRoot + "usr/bin/fresh", SampleContent("fresh", 20000, 7), 0755);
    app.WriteFile(newRoot + "etc/motd", "welcome to 7.1\n");
    app.Symlink("libx.so.1.1", newRoot + "usr/lib/libx.so.1");
    // Compressed files, given as their inflated views: the engine deflates
    // them again.
    const std::string log = TextLines("change", 40000), cls = TextLines("class", 30000);
    app.WriteFile(oldRoot + "usr/share/doc/pkg/changelog.gz", GzipBytes(log));
    // The 12 bytes in front shift the whole log: the inflated texts still share all of it, though
    // at other offsets.
    app.WriteFile(newRoot + "usr/share/doc/pkg/changelog.gz", GzipBytes("a new entry\n" + log));
    // The three-byte head shifts the archive, but ZipBytes counts its offsets from the first
    // entry: A.class is recorded at 0 and lies at byte 3.
    app.WriteFile(oldRoot + "usr/lib/jvm/java.base.jmod", ZipBytes({{"A.class", cls}, {"B.class", log}}, 6, "JM\x01"));
    app.WriteFile(newRoot + "usr/lib/jvm/java.base.jmod",
                  ZipBytes({{"A.class", Changed(cls, {100})}, {"B.class", log}}, 6, "JM\x01"));
    if (o.bigFileBytes > 0) {
        const std::string big = SampleContent("big", static_cast<size_t>(o.bigFileBytes), 7);
        app.WriteFile(oldRoot + "usr/share/big.img", big);
        // For 1048576 bytes the flips fall at 10, 524288 and 1048566.
        app.WriteFile(newRoot + "usr/share/big.img", Changed(big, {10, o.bigFileBytes / 2, o.bigFileBytes - 10}));
    }
}

}  // namespace

DeltaPatch PrepareDeltaUpdate(appliance::Appliance& app, const DeltaPatchOptions& o) {
    FullPatch hand;
    PrepareFullUpdate(app, hand, o.volumeBytes, o.systemBytes);
    // The error text reads argv[1], so a command needs at least one argument.
    auto run = [&](const std::vector<std::string>& argv, const appliance::RunOptions& runOptions = {}) {
        appliance::RunResult r = app.Run(argv, runOptions);
        if (r.status != 0) throw std::runtime_error("delta patch: " + argv[0] + " " + argv[1] + ": " + r.err);
        return r;
    };
    std::ifstream toolFile(PatchToolBinary(), std::ios::binary);
    std::ostringstream bytes;
    bytes << toolFile.rdbuf();
    app.WriteFile(kPatchTool, bytes.str(), 0755);
    app.MakeDirs(kMakerDir, 0700);
    const std::string in = std::string(kMakerDir) + "/inputs";
    // Moving the directory also frees kPatchDir, where the delta is written later.
    run({"/bin/mv", kPatchDir, in});
    WriteTrees(app, o);

    // The key and its trust store first: both systems trust it (their roots
    // carry the store and its minimum rollback floor, as sign requires).
    const std::string key = std::string(kMakerDir) + "/maker";
    run({kPatchTool, "keygen", "--unencrypted", key});
    app.MakeDirs("/etc.defaults/updater", 0755);
    run({kPatchTool, "trust", kTrustStore, "--threshold", "1", "--key", key + ".pub"});
    // This must come before create, which packs the trees as they stand.
    for (const char* tree : {"old", "new"}) {
        const std::string dir = std::string(kTrees) + "/" + tree + "/etc.defaults/updater";
        app.WriteFile(dir + "/trust.conf", app.ReadFile(kTrustStore));
        app.WriteFile(dir + "/rollback.minimum", kShippedMinimum);
    }
    // Both patches share the boot images, updater and GRUB files; only the tree, version, build
    // and counter differ. Preset 0 is xz's fastest, which keeps the packing short.
    auto create = [&](const char* dir, const char* tree, const char* version, const char* build, const char* counter) {
        run({kPatchTool, "create", dir, "--model", "ardo_x86_64_qn480", "--version", version, "--build", build,
             "--counter", counter, "--kernel", in + "/zImage", "--ramdisk", in + "/rd.gz", "--updater",
             in + "/updater", "--stage2", in + "/stage2", "--grub-conf", in + "/grub.conf", "--grub-version", "4",
             "--root-tree", std::string(kTrees) + "/" + tree, "--file", "ardofwupgrade=" + in + "/ardofwupgrade",
             "--xz-preset", "0", "--block-size", "1048576"});
        run({kPatchTool, "sign", dir, "--key", key + ".key"});
    };
    create(kBasePatchDir, "old", "6.2", "25556", "1");
    create(kFullPatchDir, "new", "7.1", "42218", "2");
    // The summary is taken from the tool's standard error, not its output.
    const std::string summary = run({kPatchTool, "delta", kPatchDir, "--old", kBasePatchDir, "--new", kFullPatchDir,
                                     "--trust", kTrustStore, "--level", "3", "--work-dir", kMakerDir})
                                    .err;
    run({kPatchTool, "sign", kPatchDir, "--key", key + ".key"});
    // Both create runs are done, and nothing below reads the inputs.
    app.Remove(in);

    // The installed root partition: the old tree as its patch installed it.
    const std::string oldTar = std::string(kMakerDir) + "/old.tar";
    // Despite its name, hda1.tgz is xz-compressed, so it is unpacked to a plain tar before tar
    // reads it.
    run({"/usr/bin/xz", "-dc", std::string(kBasePatchDir) + "/hda1.tgz"}, appliance::OutputTo(oldTar));
    app.Mount("/dev/md0", "/mnt/installed", "ext4");
    run({"/bin/tar", "-xf", oldTar, "-C", "/mnt/installed"});
    // Unmounted again, so that the partition is free when the caller starts an update.
    app.Umount("/mnt/installed");
    app.Remove(oldTar);
    app.Remove(kTrees);

    DeltaPatch made;
    made.summary = summary;
    made.tar = run({"/usr/bin/xz", "-dc", std::string(kFullPatchDir) + "/hda1.tgz"}).out;
    struct stat st {};
    // The size is read through the host's path to the file; if stat fails, the count stays 0 and
    // nothing is thrown.
    if (stat(app.HostPath(std::string(kPatchDir) + "/hda1.delta").c_str(), &st) == 0)
        made.deltaBytes = static_cast<uint64_t>(st.st_size);
    if (stat(app.HostPath(std::string(kFullPatchDir) + "/hda1.tgz").c_str(), &st) == 0)
        made.fullBytes = static_cast<uint64_t>(st.st_size);
    return made;
}

}  // namespace testsupport
