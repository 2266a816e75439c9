/*
 * Feeds command lines through the updater's option parser and compares the resulting options with
 * an expected text. A row of the table is parsed in a child started with RunFn, after the model's
 * eMMC setting is written to the configuration. The child reports on two channels: its output
 * holds the options that differ from the defaults, and its exit status says whether parsing ended
 * with a run mode to start.
 */
#include "updater/cli/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/appliance.h"
#include "updater/cli/dispatch.h"

namespace {

using appliance::Appliance;

// The options that differ from the defaults, in a fixed order.
std::string Describe(const UPDT_RUN_OPTIONS& o) {
    std::string d;
    // A value equal to its default leaves no trace, so "-l" with an empty word expects "" because
    // the language is still "enu".
    auto text = [&](const char* name, const char* value, const char* def) {
        if (std::string(value) != def) d += std::string(name) + "=[" + value + "] ";
    };
    // Prints the number itself, so a flag set to 2 would fail a row expecting 1. Output follows
    // the calls below and not the command line: "-xsi" gives "s=1 x=1 i=1 ".
    auto flag = [&](const char* name, int value) {
        if (value) d += std::string(name) + "=" + std::to_string(value) + " ";
    };
    text("vol", o.szVolume, "/volume1");
    text("lang", o.szLang, "enu");
    text("prog", o.szProgPath, "");
    text("root", o.szRecoverRoot, "");
    text("patch", o.szPatchDir, "");
    flag("g", o.blGroup);
    flag("r", o.blSmallUpdate);
    flag("d", o.blDiskCheck);
    flag("a", o.blRecoverCheck);
    flag("p", o.blPreCheck);
    flag("kpre", o.blPreHook);
    flag("kpost", o.blPostHook);
    flag("s", o.blFinalLetterS);
    flag("x", o.blDecompress);
    flag("i", o.blRecoveryCopy);
    return d;
}

TEST(UpdaterOptions, ParsesInOrderIntoRunOptions) {
    // 9 + 31 = 40 characters; the rows using it expect the first 31, "/volume1/" and 22 times "v".
    const std::string vol40 = "/volume1/" + std::string(31, 'v');
    struct {
        bool emmc;
        std::vector<std::string> args;
        std::string options;
    } cases[] = {
        {false, {}, ""},
        {true, {"-v", "/volume2", "-g"}, "vol=[/tmp] g=1 "},
        {true, {"-g", "-v", "/volume2"}, "vol=[/volume2] g=1 "},
        {false, {"-v", "/volume2", "-g"}, "vol=[/volume2] g=1 "},
        {false, {"-v", "/volume3", "-r", "/volume2"}, "vol=[/volume2] r=1 "},
        {false, {"-v", vol40}, "vol=[" + vol40.substr(0, 31) + "] "},
        {false, {"-l", ""}, ""},
        {false, {"-l", "chs"}, "lang=[chs] "},
        {false, {"-lfrancais"}, "lang=[francai] "},
        {false, {"-vol"}, "vol=[ol] "},
        {false, {"-p", "-l", "ger"}, "lang=[ger] prog=[/patch/updater] p=1 "},
        {false, {"-xsi"}, "s=1 x=1 i=1 "},
        {false, {"-d", "/volume1/upd@te"}, "vol=[/volume1/upd@te] d=1 "},
        {false, {"-a", "/tmpRoot"}, "root=[/tmpRoot] a=1 "},
        {false, {"-a", vol40}, "root=[" + vol40.substr(0, 31) + "] a=1 "},
        {false, {"-k", "pre"}, "kpre=1 "},
        {false, {"-kpost"}, "kpost=1 "},
    };
    Appliance a;
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& w : c.args) trace += w + " ";
        SCOPED_TRACE(trace);
        a.WriteFile("/etc.defaults/ardoinfo.conf", c.emmc ? "support_emmc_boot=\"yes\"\n" : "support_emmc_boot=\"no\"\n");
        auto r = a.RunFn([&] {
            std::vector<std::string> words = {"/patch/updater"};
            words.insert(words.end(), c.args.begin(), c.args.end());
            std::vector<char*> argv;
            // These pointers lead into the strings of words, so words must not grow or change
            // after this loop.
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            UPDT_RUN_OPTIONS opts;
            // opts has no initializer; the row without arguments expects each described field to
            // hold its default after this call and the parse.
            UPDTStartRun(&opts);
            UPDT_PARSE_END end = UPDTParseOptions(static_cast<int>(words.size()), argv.data(), &opts);
            printf("%s", Describe(opts).c_str());
            return end == UPDT_PARSE_MODE ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.options);
    }
}

}  // namespace
