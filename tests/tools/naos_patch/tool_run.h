// Runs the naos-patch program under test (or another program) from an
// argument vector and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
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

// A pipe whose read end holds text (at most a pipe's capacity) and end of file.
inline int PipeOf(const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fds[1]);
    return fds[0];
}

// Who runs the program (by default the test's user and umask).
struct As {
    std::optional<uid_t> user;   // uid and gid, no supplementary groups
    std::optional<mode_t> umask;
};

// Runs argv in cwd. fd3, when given, is readable on descriptor 3 of the
// program (a passphrase, a PIN); stdinText on its standard input (else
// /dev/null); env ("NAME=value") is added to the environment; as says who
// runs it.
inline Result Run(const std::vector<std::string>& argv, const std::string& cwd = "/",
                  const std::optional<std::string>& fd3 = std::nullopt,
                  const std::optional<std::string>& stdinText = std::nullopt, const std::vector<std::string>& env = {},
                  const As& as = {}) {
    std::vector<std::string> envText = env;
    for (char** e = environ; *e; e++) envText.push_back(*e);   // the first of a name wins
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char outTmpl[] = "/tmp/naos-tool-out.XXXXXX", errTmpl[] = "/tmp/naos-tool-err.XXXXXX";
    int out = mkstemp(outTmpl), err = mkstemp(errTmpl);
    int pass = fd3 ? PipeOf(*fd3) : -1;
    int in = stdinText ? PipeOf(*stdinText) : open("/dev/null", O_RDONLY);
    pid_t pid = fork();
    if (pid == 0) {
        if (as.umask) umask(*as.umask);
        if (as.user && (setgroups(0, nullptr) != 0 || setresgid(*as.user, *as.user, *as.user) != 0 ||
                        setresuid(*as.user, *as.user, *as.user) != 0))
            _exit(125);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (fd3) dup2(pass, 3);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (fd3) close(pass);
    close(in);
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
                   const std::optional<std::string>& fd3 = std::nullopt,
                   const std::optional<std::string>& stdinText = std::nullopt, const std::vector<std::string>& env = {},
                   const As& as = {}) {
    std::vector<std::string> argv = {NAOS_PATCH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, cwd, fd3, stdinText, env, as);
}

}  // namespace toolrun
