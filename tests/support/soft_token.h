// SoftHSM2 tokens for the tests of keys in hardware: a private token
// directory named by a configuration file (SOFTHSM2_CONF), and the
// commands that make a token and a key pair on it (softhsm2-util and
// OpenSC's pkcs11-tool, the distribution's packages).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

inline constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

// The configuration of a token directory of its own.
inline std::string SoftHsmConf(const std::string& tokenDir) {
    return "directories.tokendir = " + tokenDir + "\nobjectstore.backend = file\nlog.level = ERROR\n";
}

// The module and its OpenSSL leave allocations behind when a program that
// loaded them ends; the sanitizer build's leak check would fail the tool
// for them. Given as LSAN_OPTIONS=suppressions=FILE to the programs that
// load the module (no other allocation of libcrypto is the tool's).
inline std::string SoftHsmLeakSuppressions() { return "leak:libsofthsm2.so\nleak:libcrypto.so\n"; }

inline std::vector<std::string> InitTokenArgv(const std::string& label, const std::string& pin) {
    return {"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", label, "--pin", pin, "--so-pin", "85712409"};
}

// keyType as pkcs11-tool names it ("EC:edwards25519", "EC:prime256v1",
// "rsa:1024"); id in hex digits ("01").
inline std::vector<std::string> KeyPairArgv(const std::string& token, const std::string& pin, const std::string& keyType,
                                            const std::string& label, const std::string& id) {
    return {"/usr/bin/pkcs11-tool", "--module", kSoftHsmModule, "--token-label", token, "--login", "--pin", pin,
            "--keypairgen", "--key-type", keyType, "--label", label, "--id", id};
}

}  // namespace testsupport
