/*
 * Finds processes by searching the text files under /proc, and signals a process whose number is
 * kept in a pid file. ALIBCProcPs lists the numeric directories, matches each one's command line
 * or stat text, and on the host drops processes whose cgroup names docker. ALIBCProcIsAlive asks
 * it only for a first match. The pid file functions build on each other: reading gives the number,
 * signalling checks it and calls kill, and the alive test sends signal 0.
 */
#include "corelib/proc_ps.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corelib/file_stream.h"
#include "corelib/log.h"
#include "corelib/unique_fd.h"

namespace {
constexpr char kUnit[] = "proc_ps";
constexpr size_t kProcTextMax = 256;

// The first line of /proc/<pid>/cgroup; false when it cannot be read.
bool CgroupFirstLine(long pid, std::string* line) {
    std::string path = "/proc/" + std::to_string(pid) + "/cgroup";
    UniqueFile fp(fopen(path.c_str(), "re"));
    if (!fp)
        return false;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, fp.get());
    bool ok = n > 0;
    if (ok)
        line->assign(buf, static_cast<size_t>(n));
    // getline may have allocated the buffer even when it failed, so it is freed on both outcomes.
    free(buf);
    return ok;
}

bool OutsideDocker(long pid) {
    std::string line;
    // An unreadable cgroup file counts as not outside. For pid 1 that switches the container
    // filter off; for a candidate, such as one that has just ended, it means being skipped while
    // the filter is on.
    return CgroupFirstLine(pid, &line) && line.find("docker") == std::string::npos;
}

// Reads at most 256 bytes of a /proc file with every NUL but the last turned
// into a space, and tells whether the text contains szName. A file that
// cannot be opened or read records the failure and does not match.
bool ProcTextContains(unsigned long pid, const char* leaf, const char* szName) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return false;
    }
    // One byte more than is ever read, so that the terminator fits after a full 256 bytes.
    char buf[kProcTextMax + 1];
    ssize_t n;
    do {
        n = read(fd.Get(), buf, kProcTextMax);
    } while (n < 0 && errno == EINTR);
    fd.Reset();
    if (n < 0) {
        ALIBC_ERR(ALIBC_ERR_READ);
        return false;
    }
    buf[n] = '\0';
    // The 8 bytes of "sshd", NUL, "-D", NUL become "sshd -D": the NUL at index 4 turns into a
    // space and the one at index 7 stays. This lets szName span several arguments.
    for (ssize_t i = 0; i + 1 < n; ++i) {
        if (buf[i] == '\0')
            buf[i] = ' ';
    }
    return strstr(buf, szName) != nullptr;
}

// Decimal name of a /proc entry: its non-zero value, or 0.
unsigned long PidOfName(const char* name) {
    if (!*name)
        return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(name, &end, 10);
    // strtoul takes a leading sign or blank, and "-1" would wrap to a huge value, so these are
    // refused by hand. "1234" gives 1234; "self" and "12a" give 0 because digits do not reach the
    // end.
    if (errno != 0 || *end != '\0' || name[0] == '-' || name[0] == '+' || name[0] == ' ')
        return 0;
    return v;
}

}  // namespace

int ALIBCProcPs(const char* szName, pid_t* rgPid, int cPid) {
    if (!szName || (rgPid && cPid < 1)) {
        LOG_E("Bad parameters");
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::vector<std::string> entries;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
        if (!dir) {
            LOG_E("Fail to enum /proc");
            return -1;
        }
        while (struct dirent* de = readdir(dir.get())) {
            if (de->d_type == DT_DIR)
                entries.emplace_back(de->d_name);
        }
    }
    // Pid 1 stands for the caller's surroundings: if its cgroup names docker, the caller is taken
    // to be in a container and no match is filtered.
    bool onHost = OutsideDocker(1);
    int count = 0;
    for (const std::string& name : entries) {
        unsigned long pid = PidOfName(name.c_str());
        if (pid == 0)
            continue;
        // The caller's own process is not left out, so it is found too when its text contains
        // szName.
        if (!ProcTextContains(pid, "cmdline", szName) && !ProcTextContains(pid, "stat", szName))
            continue;
        if (onHost && !OutsideDocker(static_cast<long>(pid)))
            continue;
        if (!rgPid)
            return 1;
        rgPid[count++] = static_cast<pid_t>(pid);
        if (count >= cPid)
            break;
    }
    return count;
}

int ALIBCProcIsAlive(const char* szName) {
    if (!szName) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    return ALIBCProcPs(szName, nullptr, 0) > 0 ? 1 : 0;
}

int ALIBCProcReadPidFile(const char* szPath) {
    if (!szPath)
        return -1;
    UniqueFile fp(fopen(szPath, "re"));
    if (!fp)
        return -1;
    unsigned int pid = 0;
    if (fscanf(fp.get(), "%u\n", &pid) != 1)
        return 0;
    // A number above INT_MAX turns negative here, for example 4294967295 into -1.
    return static_cast<int>(pid);
}

int ALIBCProcSignalByPidFile(const char* szPath, int sig) {
    if (!szPath || sig < 0) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int pid = ALIBCProcReadPidFile(szPath);
    // This check must come before kill, where pid 0 means the caller's whole process group and -1
    // every process it may signal.
    if (pid <= 0) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    if (kill(pid, sig) != 0) {
        ALIBC_ERR(ALIBC_ERR_SYSCALL);
        return -1;
    }
    return 0;
}

int ALIBCProcIsAliveByPidFile(const char* szPath) {
    // Signal 0 delivers nothing and only tests existence and permission, so a process the caller
    // may not signal gives 0 as well.
    return ALIBCProcSignalByPidFile(szPath, 0) == 0 ? 1 : 0;
}
