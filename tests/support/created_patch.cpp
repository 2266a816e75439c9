#include "support/created_patch.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/full_patch.h"

namespace testsupport {

std::string PatchToolBinary() { return NAOS_PATCH_BIN; }

CreatedPatch RemakeWithTool(appliance::Appliance& app, const CreateOptions& options) {
    const std::string in = std::string(kMakerDir) + "/inputs";
    auto run = [&](const std::vector<std::string>& argv, const appliance::RunOptions& runOptions = {}) {
        appliance::RunResult r = app.Run(argv, runOptions);
        if (options.onRun) options.onRun(argv, r);
        if (r.status != 0) throw std::runtime_error("created patch: " + argv[0] + " " + argv[1] + ": " + r.err);
        return r;
    };
    std::ifstream tool(PatchToolBinary(), std::ios::binary);
    std::ostringstream bytes;
    bytes << tool.rdbuf();
    app.WriteFile(kPatchTool, bytes.str(), 0755);
    app.MakeDirs(kMakerDir, 0700);
    app.Run({"/bin/mv", kPatchDir, in});
    app.Run({"/usr/bin/xz", "-dc", in + "/hda1.tgz"}, appliance::OutputTo(in + "/root.tar"));

    CreatedPatch made;
    made.zImage = app.ReadFile(in + "/zImage");
    made.ramdisk = app.ReadFile(in + "/rd.gz");
    made.tar = app.ReadFile(in + "/root.tar");
    run({kPatchTool, "create", kPatchDir, "--model", "ardo_x86_64_qn480", "--version", "7.1", "--build", "42218",
         "--counter", std::to_string(options.counter), "--kernel", in + "/zImage", "--ramdisk", in + "/rd.gz",
         "--updater", in + "/updater", "--stage2", in + "/stage2", "--grub-conf", in + "/grub.conf", "--grub-version",
         "4", "--root-tar", in + "/root.tar", "--file", "ardofwupgrade=" + in + "/ardofwupgrade", "--block-size",
         "1048576"});
    app.Remove(in);
    if (options.sign) {
        const std::string key = std::string(kMakerDir) + "/maker";
        made.keyId = run({kPatchTool, "keygen", "--unencrypted", key}).out;
        if (!made.keyId.empty() && made.keyId.back() == '\n') made.keyId.pop_back();
        run({kPatchTool, "sign", kPatchDir, "--key", key + ".key"});
        if (options.trustStore) {
            app.MakeDirs("/etc.defaults/updater", 0755);
            run({kPatchTool, "trust", kTrustStore, "--threshold", "1", "--key", key + ".pub"});
        }
    }
    return made;
}

}  // namespace testsupport
