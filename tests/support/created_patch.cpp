/*
 * Turns the hand-made patch already in the appliance into inputs for naos-patch and has the tool
 * build one or more releases from them, signed on request. Keys and trust store are made first,
 * because each signed root tar carries that store and signing needs the keys. The key files, token
 * and passphrase under kMakerDir are the state that RemakeWithTool leaves behind and
 * SignAsTheMaker picks up, so the former must run first with the same options.
 */
#include "support/created_patch.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "auth/rollback_floor.h"
#include "auth/trust_store.h"
#include "support/full_patch.h"
#include "support/soft_token.h"
#include "support/tar_writer.h"

namespace testsupport {

std::string PatchToolBinary() { return NAOS_PATCH_BIN; }

CreatedPatch RemakeWithTool(appliance::Appliance& app, const CreateOptions& options) {
    const std::string in = std::string(kMakerDir) + "/inputs";
    const std::string leaks = std::string(kMakerDir) + "/lsan.supp";
    appliance::RunOptions tokenEnv;
    tokenEnv.env["SOFTHSM2_CONF"] = kSoftHsmConf;
    tokenEnv.env["LSAN_OPTIONS"] = "suppressions=" + leaks;
    // The callback sees the result before the status check, so a failing command is still reported
    // before the throw. The error text reads argv[1], so every command needs at least one
    // argument.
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
    // The move needs kMakerDir to exist already, and it frees the path kPatchDir for the patch
    // that create writes there later.
    app.Run({"/bin/mv", kPatchDir, in});
    app.Run({"/usr/bin/xz", "-dc", in + "/hda1.tgz"}, appliance::OutputTo(in + "/root.tar"));

    CreatedPatch made;
    made.zImage = app.ReadFile(in + "/zImage");
    made.ramdisk = app.ReadFile(in + "/rd.gz");
    made.tar = app.ReadFile(in + "/root.tar");
    // Without a newline, find gives npos and substr returns the whole text.
    auto firstLine = [](std::string text) { return text.substr(0, text.find('\n')); };
    const std::string key = std::string(kMakerDir) + "/maker", trust = std::string(kMakerDir) + "/trust.conf";
    appliance::RunOptions passphrase;
    passphrase.input = "maker's passphrase\n";
    if (options.sign) {
        // The keys and their trust store first: the system the patch
        // installs trusts them too (its root carries the store, as sign
        // requires of a signed patch).
        if (options.tokenKey)
            made.keyId = firstLine(run({kPatchTool, "keygen", "--kdf", "interactive", "--passphrase-fd", "0", key}, passphrase).out);
        else
            made.keyId = firstLine(run({kPatchTool, "keygen", "--unencrypted", key}).out);
        std::vector<std::string> trustArgv = {kPatchTool, "trust", trust, "--threshold", "1", "--key", key + ".pub"};
        if (options.tokenKey) {
            const std::string tokens = std::string(kMakerDir) + "/tokens";
            app.MakeDirs(tokens, 0700);
            // SOFTHSM2_CONF names this file, so it must be written before the token is
            // initialised; the key pair and its exported public key follow in that order.
            app.WriteFile(kSoftHsmConf, SoftHsmConf(tokens));
            app.WriteFile(leaks, SoftHsmLeakSuppressions());
            run(InitTokenArgv("release", kTokenPin), tokenEnv);
            run(KeyPairArgv("release", kTokenPin, "EC:edwards25519", "release-1", "01"), tokenEnv);
            made.tokenKeyId = firstLine(run({kPatchTool, "pubkey", kTokenKey, key + "-token.pub"}, tokenEnv).out);
            // Index 4 is the value after "--threshold": with two keys in the store, both
            // signatures are required.
            trustArgv[4] = "2";
            trustArgv.insert(trustArgv.end(), {"--key", key + "-token.pub"});
        }
        run(trustArgv);
    }
    // The root tar: with the trust store and the minimum floor when signed.
    const std::string end = TarEnd();
    std::string base = made.tar;
    if (options.sign) {
        // The size test comes first because the subtraction is unsigned and would wrap on a tar
        // shorter than the end marker.
        if (base.size() < end.size() || base.compare(base.size() - end.size(), end.size(), end) != 0)
            throw std::runtime_error("created patch: the root tar does not end in its two zero blocks");
        // A tar reader stops at the zero blocks, so members appended after them would be ignored;
        // rootTar puts the marker back.
        base.resize(base.size() - end.size());
    }
    // An unsigned root passes through unchanged, still with its own end marker.
    auto rootTar = [&](const std::string& minimum, const std::string& root) {
        if (!options.sign) return root;
        std::string tar = root;
        for (const char* dir : {"etc.defaults/", "etc.defaults/updater/"}) tar += TarMemberBytes(TarDir(dir));
        tar += TarMemberBytes(TarFile(std::string(AUTH_TRUST_FILE).substr(1), app.ReadFile(trust)));
        if (!minimum.empty()) tar += TarMemberBytes(TarFile(std::string(AUTH_FLOOR_MINIMUM_FILE).substr(1), minimum));
        return tar + end;
    };
    auto createAndSign = [&](const std::string& dir, unsigned long long counter, const std::string& tar,
                             const std::string& version = "7.1", const std::string& build = "42218") {
        // Each release overwrites the same input file, so create must run before the next tar is
        // written.
        app.WriteFile(in + "/root.tar", tar);
        std::vector<std::string> create = {
            kPatchTool, "create", dir, "--model", "ardo_x86_64_qn480", "--version", version, "--build", build,
            "--counter", std::to_string(counter), "--kernel", in + "/zImage", "--ramdisk", in + "/rd.gz",
            "--updater", in + "/updater", "--stage2", in + "/stage2", "--grub-conf", in + "/grub.conf", "--grub-version",
            "4", "--root-tar", in + "/root.tar", "--file", "ardofwupgrade=" + in + "/ardofwupgrade", "--block-size",
            "1048576"};
        create.insert(create.end(), options.createArgs.begin(), options.createArgs.end());
        run(create);
        if (options.sign) SignAsTheMaker(app, dir, options);
    };
    made.tar = rootTar(options.shippedMinimum, base);
    createAndSign(kPatchDir, options.counter, made.tar);
    for (const OtherRelease& other : options.others) {
        // Works on a copy, so one release's changes do not reach the next. When signing, changeTar
        // gets the tar without its end blocks and can simply append members.
        std::string root = base;
        if (other.changeTar) other.changeTar(root);
        createAndSign(other.dir, other.counter, rootTar(other.shippedMinimum, root), other.version, other.build);
    }
    // Only the inputs go; the keys stay for later SignAsTheMaker calls.
    app.Remove(in);
    if (options.sign && options.trustStore) {
        app.MakeDirs("/etc.defaults/updater", 0755);
        app.WriteFile(kTrustStore, app.ReadFile(trust));
    }
    return made;
}

void SignAsTheMaker(appliance::Appliance& app, const std::string& dir, const CreateOptions& options) {
    const std::string key = std::string(kMakerDir) + "/maker";
    auto run = [&](const std::vector<std::string>& argv, const appliance::RunOptions& runOptions = {}) {
        appliance::RunResult r = app.Run(argv, runOptions);
        if (options.onRun) options.onRun(argv, r);
        if (r.status != 0) throw std::runtime_error("created patch: " + argv[0] + " " + argv[1] + ": " + r.err);
    };
    // A lone key file was made unencrypted, so it needs no passphrase.
    if (!options.tokenKey) {
        run({kPatchTool, "sign", dir, "--key", key + ".key"});
        return;
    }
    appliance::RunOptions passphrase, pin;
    passphrase.input = "maker's passphrase\n";
    pin.env["SOFTHSM2_CONF"] = kSoftHsmConf;
    pin.env["LSAN_OPTIONS"] = std::string("suppressions=") + kMakerDir + "/lsan.supp";
    pin.input = std::string(kTokenPin) + "\n";
    // Two separate runs, since each secret is read from standard input; together they meet the
    // threshold of 2.
    run({kPatchTool, "sign", dir, "--key", key + ".key", "--passphrase-fd", "0"}, passphrase);
    run({kPatchTool, "sign", dir, "--key", kTokenKey, "--pin-fd", "0"}, pin);
}

}  // namespace testsupport
