// The command line of naos-patch: the option parser's rules, the words
// every verb answers, and "-" as standard input or output.
#include "tools/naos_patch/cli.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/sample_patch.h"
#include "support/temp_dir.h"
#include "tests/tools/naos_patch/tool_run.h"
#include "tools/naos_patch/key_file.h"

namespace {

namespace fs = std::filesystem;
using naospatch::InfoRequest;
using naospatch::ParseArgs;
using naospatch::ParsedArgs;
using naospatch::ToolError;
using testsupport::TempDir;
using toolrun::Put;

// The lists are, in order, options that take one value, options with a value that may be repeated,
// and flags without a value.
const naospatch::KnownOptions kOptions = {{"--key", "--model"}, {"--file"}, {"--dry"}};

// "--key=a=b" splits at the first "=", so the value is "a=b". A separate value may be "-" but not
// "-x", which is treated as a missing value; written "--key=-x" it is taken. After "--" everything
// is positional, even "--key". A flag may be repeated, but a single-valued option may not, even
// with the same value.
TEST(NaosPatchParseArgs, TakesWhatPeopleWriteAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> args;
        std::string error;   // empty: parses
        std::string key = {}, model = {};
        std::vector<std::string> files = {}, positional = {};
        bool dry = false;
    } cases[] = {
        {{"p", "--key", "k1", "--model=M"}, "", "k1", "M", {}, {"p"}},
        {{"--key=a=b", "p"}, "", "a=b", "", {}, {"p"}},
        {{"--file", "a", "--file=b", "--dry", "--dry"}, "", "", "", {"a", "b"}, {}, true},
        {{"-", "--key", "-"}, "", "-", "", {}, {"-"}},
        {{"--", "--key", "-x"}, "", "", "", {}, {"--key", "-x"}},
        {{"--key=-x"}, "", "-x"},
        {{"--key", "a", "--key", "b"}, "option --key is given twice"},
        {{"--key=a", "--key=a"}, "option --key is given twice"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus=1"}, "unknown option --bogus"},
        {{"-k", "x"}, "unknown option -k"},
        {{"-hx"}, "unknown option -hx"},
        {{"--dry=yes"}, "option --dry takes no value"},
        {{"--key"}, "option --key needs a value"},
        {{"--key="}, "option --key needs a value"},
        {{"--key", "--dry"}, "option --key needs a value"},
        {{"--key", "-x"}, "option --key needs a value"},
    };
    for (const Case& c : cases) {
        std::string label = ::testing::PrintToString(c.args);
        try {
            ParsedArgs a = ParseArgs(c.args, kOptions);
            // Reached only when parsing succeeded, so a case that names an expected error fails
            // here. An option that was not given reads as empty or false.
            EXPECT_EQ(c.error, "") << label;
            EXPECT_EQ(a.Get("--key"), c.key) << label;
            EXPECT_EQ(a.Get("--model"), c.model) << label;
            EXPECT_EQ(a.All("--file"), c.files) << label;
            EXPECT_EQ(a.positional, c.positional) << label;
            EXPECT_EQ(a.Flag("--dry"), c.dry) << label;
        } catch (const ToolError& e) {
            EXPECT_EQ(e.what(), c.error) << label;
            EXPECT_EQ(e.Status(), naospatch::kExitUsage) << label;
        }
    }
}

// A request for help or version leaves ParseArgs as an InfoRequest exception, and an unknown
// option before it does not get in its way: "p --bogus -h" is help, not an error. When both are
// asked for, as in the second case, help is the answer. Behind "--" the word is an ordinary
// positional argument.
TEST(NaosPatchParseArgs, HelpAndVersionWinUnlessAfterTheEndOfOptions) {
    struct Case {
        std::vector<std::string> args;
        naospatch::KnownOptions known;
        int info;   // -1: none, 0: help, 1: version
    } cases[] = {
        {{"p", "--bogus", "-h"}, kOptions, 0},
        {{"--help", "--version"}, kOptions, 0},
        {{"--key", "k", "--version"}, kOptions, 1},
        {{"--", "--help"}, kOptions, -1},
        // A verb whose own --version takes a value: the tool's version only
        // when asked alone.
        {{"--version"}, {{"--version"}, {}, {}}, 1},
        {{"--version", "7.1"}, {{"--version"}, {}, {}}, -1},
        {{"--version=7.1", "-h"}, {{"--version"}, {}, {}}, 0},
    };
    for (const Case& c : cases) {
        // -1 stays when ParseArgs returns normally; a ToolError is not caught here and fails the
        // test.
        int info = -1;
        try {
            ParseArgs(c.args, c.known);
        } catch (const InfoRequest& r) {
            info = r.version ? 1 : 0;
        }
        EXPECT_EQ(info, c.info) << ::testing::PrintToString(c.args);
    }
}

// The upper end belongs to the range, as 99 of 1 to 99 shows; the form without a lower bound
// accepts 0.
TEST(NaosPatchParseArgs, NumbersSayTheirRange) {
    EXPECT_EQ(naospatch::ParseNumber("99", 1, 99, "--n"), 99u);
    EXPECT_EQ(naospatch::ParseNumber("0", 9, "--n"), 0u);
    // Beside values out of range, the list has spellings that a lenient conversion would take for
    // 7, 1 and 1 ("07", "+1", "1x") and a number too large for 64 bits, which must not wrap into
    // the range.
    for (const char* bad : {"0", "100", "07", "+1", "", "1x", "99999999999999999999999"}) {
        try {
            naospatch::ParseNumber(bad, 1, 99, "--n");
            ADD_FAILURE() << bad;
        } catch (const ToolError& e) {
            EXPECT_EQ(e.what(), "--n: \"" + std::string(bad) + "\" is not a number from 1 to 99");
        }
    }
    // A single digit above a small maximum.
    EXPECT_THROW(naospatch::ParseNumber("7", 0, 5, "--n"), ToolError);
}

// Every verb answers -h, --help and --version, and refuses an unknown
// option, long or short, with the usage status and a pointer to its help.
TEST(NaosPatchCli, EveryVerbAnswersHelpAndVersion) {
    TempDir d;
    const std::regex version("naos-patch [0-9]+\\.[0-9]+\\.[0-9]+\n");
    auto top = toolrun::Tool({"--version"}, d.path());
    EXPECT_EQ(top.status, 0);
    EXPECT_TRUE(std::regex_match(top.out, version)) << top.out;
    // Every verb the tool lists ("  VERB  summary" under the usage line).
    auto usage = toolrun::Tool({"--help"}, d.path());
    ASSERT_EQ(usage.status, 0);
    std::vector<std::string> verbs;
    std::istringstream lines(usage.out);
    // A line such as "  create  ..." has its next space at 8, so 6 characters from position 2 give
    // "create".
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  ", 0) == 0) verbs.push_back(line.substr(2, line.find(' ', 2) - 2));
    // Keeps the loop below from passing with few or no verbs if the layout of the help changes.
    EXPECT_GE(verbs.size(), 11u) << usage.out;
    for (const std::string& verb : verbs) {
        for (const char* help : {"-h", "--help"}) {
            auto r = toolrun::Tool({verb, help}, d.path());
            EXPECT_EQ(r.status, 0) << verb << " " << help;
            EXPECT_EQ(r.out.rfind("usage: naos-patch " + std::string(verb) + " ", 0), 0u) << verb << ": " << r.out;
        }
        auto r = toolrun::Tool({verb, "--version"}, d.path());
        EXPECT_EQ(r.status, 0) << verb;
        EXPECT_EQ(r.out, top.out) << verb;
        for (const char* unknown : {"--bogus", "-x"}) {
            // "p" does not exist in the empty directory, so the expected message also shows that
            // the option is refused before a missing patch is reported.
            r = toolrun::Tool({verb, "p", unknown}, d.path());
            EXPECT_EQ(r.status, naospatch::kExitUsage) << verb << " " << unknown;
            EXPECT_EQ(r.err, "naos-patch " + std::string(verb) + ": unknown option " + unknown + "\n(naos-patch " + verb +
                                 " --help)\n");
        }
        EXPECT_TRUE(fs::is_empty(d.path())) << verb;
    }
}

// "-" stands for standard input where a file is read and for standard
// output where one is written; standard input serves one of them.
TEST(NaosPatchCli, DashIsStandardInputOrOutput) {
    TempDir d;
    // Relative names in the arguments are resolved in d; in, when given, is fed to the tool as
    // standard input.
    auto tool = [&](const std::vector<std::string>& args, const std::optional<std::string>& in = std::nullopt) {
        return toolrun::Tool(args, d.path(), std::nullopt, in);
    };
    Put(d / "zImage", testsupport::SampleContent("zImage", 20001, 4));
    Put(d / "rd.gz", testsupport::SampleContent("rd.gz", 30001, 4));
    Put(d / "updater", testsupport::SampleProgram(4000, 4));
    Put(d / "tree/etc/motd", "welcome\n");
    ASSERT_EQ(tool({"keygen", "--unencrypted", "k1"}).status, 0);
    fs::create_directories(d / "tree/etc.defaults/updater");
    ASSERT_EQ(tool({"trust", "tree/etc.defaults/updater/trust.conf", "--threshold=1", "--key=k1.pub"}).status, 0);
    Put(d / "tree/etc.defaults/updater/rollback.minimum", "5\n");
    // Every option in its "--name=value" form.
    auto r = tool({"create", "patch", "--model=qn480", "--version=7.1", "--build=42218", "--counter=5", "--kernel=zImage",
                   "--ramdisk=rd.gz", "--updater=updater", "--root-tree=tree", "--xz-preset=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string manifest = toolrun::Slurp(d / "patch/patch.manifest");

    r = tool({"manifest", "patch", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared with the file that create wrote, so standard output must carry the manifest's bytes
    // and nothing else.
    EXPECT_EQ(r.out, manifest);
    EXPECT_EQ(tool({"manifest", "patch", "to-sign"}).status, 0);
    EXPECT_EQ(toolrun::Slurp(d / "to-sign"), manifest);
    // The second run finds the file and must not replace it.
    EXPECT_EQ(tool({"manifest", "patch", "to-sign"}).status, naospatch::kExitExists);

    // Both dashes may stand together here because one is the output and the other the input.
    r = tool({"trust", "-", "--threshold=1", "--key=-"}, toolrun::Slurp(d / "k1.pub"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("naos-patch-trust 1\nthreshold 1\nkey ", 0), 0u) << r.out;
    // A dash taken literally would have made a file of that name.
    EXPECT_FALSE(fs::exists(d / "-"));
    Put(d / "trust.conf", r.out);

    // A signature made elsewhere, given on standard input.
    naospatch::SigningKey key;
    naospatch::ReadSecretKeyFile(d / "k1.key", -1, &key);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), key.sk);
    // The length is given because the raw signature may contain zero bytes.
    r = tool({"attach", "patch", "--public", "k1.pub", "--signature", "-"}, std::string(reinterpret_cast<char*>(sig), sizeof sig));
    ASSERT_EQ(r.status, 0) << r.err;

    Put(d / "floor", "5\n");
    // The patch has counter 5: a floor of 5 still accepts it and a floor of 6 refuses it, so
    // equality is enough.
    EXPECT_EQ(tool({"verify", "patch", "--trust", "-", "--floor-file", "floor"}, toolrun::Slurp(d / "trust.conf")).status, 0);
    EXPECT_EQ(tool({"verify", "patch", "--trust", "trust.conf", "--floor-file", "-"}, "5\n").status, 0);
    EXPECT_EQ(tool({"verify", "patch", "--trust", "trust.conf", "--floor-file", "-"}, "6\n").status, naospatch::kExitRefused);
    // Two options cannot share standard input, as the first to read it would leave nothing for the
    // other; the tool must say so as a usage error.
    r = tool({"verify", "patch", "--trust", "-", "--floor-file", "-"}, "5\n");
    EXPECT_EQ(r.status, naospatch::kExitUsage);
    EXPECT_NE(r.err.find("standard input is read once"), std::string::npos) << r.err;
    // A secret key on standard input (a pipe is closed to others).
    ASSERT_EQ(tool({"keygen", "--unencrypted", "k2"}).status, 0);
    r = tool({"sign", "patch", "--key", "-"}, toolrun::Slurp(d / "k2.key"));
    EXPECT_EQ(r.status, 0) << r.err;
    // The id is compared with the one in k2.pub, which ties the signature to the key given on
    // standard input.
    EXPECT_EQ(r.out, "patch signed by " + naospatch::ReadPublicKeyFile(d / "k2.pub").keyId + "\n");

    // "--" ends the options: a name that begins with "-".
    EXPECT_EQ(tool({"keygen", "--unencrypted", "--", "-odd"}).status, 0);
    // Without "--" the same word would have been refused as an unknown option.
    EXPECT_TRUE(fs::exists(d / "-odd.key"));
}

}  // namespace
