// Runs the naos-patch program under test (or another program) from an
// argument vector and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace toolrun {

struct Result {
    int status = -1;   // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Writes a file, making its directories.
inline void Put(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs argv in cwd. fd3, when given, is readable on descriptor 3 of the
// program (a passphrase).
inline Result Run(const std::vector<std::string>& argv, const std::string& cwd = "/",
                  const std::optional<std::string>& fd3 = std::nullopt) {
    char outTmpl[] = "/tmp/naos-tool-out.XXXXXX", errTmpl[] = "/tmp/naos-tool-err.XXXXXX";
    int out = mkstemp(outTmpl), err = mkstemp(errTmpl);
    int pass[2] = {-1, -1};
    if (fd3) {
        if (pipe(pass) != 0) abort();
        if (write(pass[1], fd3->data(), fd3->size()) != static_cast<ssize_t>(fd3->size())) abort();
        close(pass[1]);
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (fd3) dup2(pass[0], 3);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (fd3) close(pass[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(out);
    close(err);
    r.out = Slurp(outTmpl);
    r.err = Slurp(errTmpl);
    unlink(outTmpl);
    unlink(errTmpl);
    return r;
}

// naos-patch VERB ARGS... in cwd.
inline Result Tool(const std::vector<std::string>& args, const std::string& cwd,
                   const std::optional<std::string>& fd3 = std::nullopt) {
    std::vector<std::string> argv = {NAOS_PATCH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, cwd, fd3);
}

}  // namespace toolrun
