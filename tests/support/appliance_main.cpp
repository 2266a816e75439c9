// A command for people: runs the updater inside a fresh simulated appliance
// and shows what it left behind (output, progress file, update log and the
// system-log lines).
//
//   appliance demo            the demonstration run of the README
//   appliance run ARG...      runs "updater ARG..." from /volume1/upd@te
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "appliance.h"

namespace {

using appliance::Appliance;

constexpr char kPatchDir[] = "/volume1/upd@te";

void Show(const char* title, const std::string& text) {
    printf("---- %s ----\n%s", title, text.c_str());
    if (!text.empty() && text.back() != '\n') printf("\n");
}

std::string ReadOr(Appliance& app, const std::string& path) {
    return app.Exists(path) ? app.ReadFile(path) : "(missing)\n";
}

void Prepare(Appliance& app) {
    app.AddVolume("/volume1", 64 << 20);
    app.InstallUpdater(std::string(kPatchDir) + "/updater");
    app.WriteFile("/initrd", "");  // an installed system, not the installer
}

int RunAndShow(Appliance& app, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(kPatchDir) + "/updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    printf("==== %s\n", line.c_str());
    app.ClearSyslog();
    appliance::RunOptions opts;
    opts.cwd = kPatchDir;
    auto r = app.Run(argv, opts);
    Show("standard output", r.out);
    if (!r.err.empty()) Show("standard error", r.err);
    printf("---- exit status: %d\n", r.status);
    std::string progress = app.Exists("/tmp/update.progress") ? "\"" + app.ReadFile("/tmp/update.progress") + "\"" : "(missing)";
    Show("/tmp/update.progress", progress);
    Show("/var/log/ardoupdate.log", ReadOr(app, "/var/log/ardoupdate.log"));
    std::string log;
    for (const auto& l : app.Syslog()) log += "<" + std::to_string(l.priority) + "> " + l.message + "\n";
    Show("system log", log);
    return r.status;
}

int Demo() {
    Appliance app;
    Prepare(app);
    RunAndShow(app, {"-h"});
    RunAndShow(app, {"-z"});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 2 && strcmp(argv[1], "demo") == 0) return Demo();
        if (argc >= 2 && strcmp(argv[1], "run") == 0) {
            Appliance app;
            Prepare(app);
            return RunAndShow(app, std::vector<std::string>(argv + 2, argv + argc));
        }
        fprintf(stderr, "usage: %s demo | run [updater arguments...]\n", argv[0]);
        return 2;
    } catch (const std::exception& e) {
        fprintf(stderr, "appliance: %s\n", e.what());
        return 1;
    }
}
