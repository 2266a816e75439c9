// What the fuzz targets share: a private view of the fixed paths the
// library reads, a scratch directory, and the check that stops a run on a
// wrong answer.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzz {

// A wrong answer is a finding like a crash: libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

inline void Die(const char* what) {
    perror(what);
    abort();
}

// Gives the process a mount namespace of its own with empty file systems on
// "/tmp", "/run" (and "/var/run" through it) and "/var/log", and "/dev/console" pointed
// at "/dev/null", so that a target can plant the files the library reads at
// fixed paths while the host's stay untouched. Needs root.
//
// The tree the runs read and write (seeds, findings: NAOS_FUZZ_TREE, set by
// scripts/fuzz.sh) may itself lie under one of these, as a clone in "/tmp"
// does: it is bound back into place after them.
inline void PrivateFixedPaths() {
    if (unshare(CLONE_NEWNS) != 0) Die("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("mount --make-rprivate /");
    const char* tree = getenv("NAOS_FUZZ_TREE");
    const int treeFd = tree && *tree == '/' ? open(tree, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    for (const char* dir : {"/tmp", "/run", "/var/log"})
        if (mount("fuzz", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") != 0) Die(dir);
    chmod("/tmp", 01777);
    if (treeFd >= 0) {
        // The path is made again where a private file system now hides it.
        std::string path;
        for (std::string_view rest(tree + 1); !rest.empty();) {
            const size_t slash = rest.find('/');
            path += "/" + std::string(rest.substr(0, slash));
            if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Die(path.c_str());
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
        const std::string source = "/proc/self/fd/" + std::to_string(treeFd);
        if (mount(source.c_str(), tree, nullptr, MS_BIND | MS_REC, nullptr) != 0) Die(tree);
        close(treeFd);
    }
    if (mount("/dev/null", "/dev/console", nullptr, MS_BIND, nullptr) != 0) Die("/dev/console");
}

// The initializer of a target whose files live only under the private fixed
// paths.
#define FUZZ_INITIALIZE_WITH_PRIVATE_PATHS()                \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {    \
        fuzz::PrivateFixedPaths();                          \
        return 0;                                           \
    }

// Lays a writable layer over "/usr" inside the private namespace (after
// PrivateFixedPaths), for the files the library keeps under "/usr/ardo".
inline void WritableUsr() {
    for (const char* dir : {"/tmp/.usr-upper", "/tmp/.usr-work"})
        if (mkdir(dir, 0755) != 0) Die(dir);
    if (mount("overlay", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/tmp/.usr-upper,workdir=/tmp/.usr-work") != 0)
        Die("overlay on /usr");
}

// A scratch directory of this process, made once, left for the system to
// clear (it lives in the private "/tmp" where a target made one).
inline const std::string& ScratchDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/naos-fuzz.XXXXXX";
        if (!mkdtemp(tmpl)) Die("mkdtemp");
        return std::string(tmpl);
    }();
    return dir;
}

// Replaces the content of szPath with data (mode 0644).
inline void WriteFile(const std::string& path, std::string_view data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) Die(path.c_str());
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n <= 0) Die("write");
        data.remove_prefix(static_cast<size_t>(n));
    }
    close(fd);
}

inline std::string ReadFile(const std::string& path) {
    std::string text;
    FILE* fp = fopen(path.c_str(), "re");
    if (!fp) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
    fclose(fp);
    return text;
}

// Splits text into lines without their newlines; a last line without a
// newline counts, an empty text has no lines.
inline void ForEachLine(std::string_view text, auto&& fn) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace fuzz
