/*
 * Builds a throwaway system for a test out of Linux namespaces and an overlay on the host's root,
 * and runs programs or callbacks inside it. The constructor forks an outer child, which forks the
 * keeper, PID 1 inside; the keeper builds the root, reports ready and then holds the namespaces
 * open. Spawn joins those namespaces for each run and gathers output, exit status and system log
 * in one poll loop. Plain file work skips that and goes through a descriptor of the inner root,
 * under a lock shared against forks. Teardown ends the processes first and lets go of the loop
 * devices last.
 */
#include "appliance.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>

#include "corelib/fd_io.h"

namespace appliance {

namespace {

constexpr char kImageDir[] = "/run/appliance/img";

// The error number is passed in because clean-up between the failing call and the message may
// change errno.
std::string Errno(const std::string& what, int err) { return what + ": " + strerror(err); }

// Runs in forked children, so it leaves by _exit: exit would flush stdio buffers and run exit
// handlers copied from the test process. dprintf writes straight to the descriptor and needs no
// flush.
[[noreturn]] void KeeperDie(const char* what) {
    dprintf(2, "appliance keeper: %s: %s\n", what, strerror(errno));
    _exit(127);
}

void KeeperCheck(bool ok, const char* what) {
    if (!ok) KeeperDie(what);
}

void MakeDevNode(const char* path, mode_t mode, int major, int minor) {
    KeeperCheck(mknod(path, mode, makedev(major, minor)) == 0, path);
    // mknod's mode is cut by the umask, so the permission bits are set again; the mask strips the
    // file type.
    chmod(path, mode & 07777);
}

// /proc/sys/kernel becomes a tmpfs whose real entries are bound back, so
// that appliance-only kernel files can be plain files beside them.
void ReplaceKernelDir() {
    const char* real = "/run/appliance/kernel";
    KeeperCheck(mkdir(real, 0755) == 0, "mkdir kernel");
    // The bind has to come before the tmpfs, which covers the original directory. From then on the
    // real entries can be reached only through this second place.
    KeeperCheck(mount("/proc/sys/kernel", real, nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind kernel");
    KeeperCheck(mount("kernel", "/proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0555") == 0,
                "tmpfs kernel");
    DIR* dir = opendir(real);
    KeeperCheck(dir != nullptr, "opendir kernel");
    while (dirent* de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        std::string from = std::string(real) + "/" + de->d_name;
        std::string to = std::string("/proc/sys/kernel/") + de->d_name;
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) continue;
        // A bind mount needs a target of the same kind, so a directory gets an empty directory and
        // anything else an empty file. An entry that can't be prepared is left out and does not
        // stop the start.
        if (S_ISDIR(st.st_mode)) {
            if (mkdir(to.c_str(), 0555) != 0) continue;
        } else {
            int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0444);
            if (fd < 0) continue;
            close(fd);
        }
        mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    closedir(dir);
    // Only the staging bind goes away. The entries bound one by one are mounts of their own and
    // stay.
    umount2(real, MNT_DETACH);
    rmdir(real);
}

// A new network namespace starts with its loopback interface down, so local connections would
// fail. This is best effort: a failure leaves it down and the keeper goes on.
void BringLoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    ifreq ifr {};
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

// The first process of the sandbox's PID namespace. It builds the root and
// then only reaps orphans until the test closes its pipe (or dies).
// The updater under test may lie where the sandbox shows something else
// (a build under /tmp, which is a fresh tmpfs inside): bind it back at the
// same path so that tests can run it by its host path.
void ExposeUpdater(int binFd) {
    // A negative descriptor means that the binary could not be opened on the host, so there is
    // nothing to bind. If the path already shows a file through the overlay, that one is used.
    if (binFd < 0) return;
    struct stat inside {};
    if (stat(UPDATER_BIN, &inside) == 0) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(UPDATER_BIN).parent_path(), ec);
    // The bind needs an existing file to land on, so an empty one is made first.
    int fd = open(UPDATER_BIN, O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
    if (fd >= 0) close(fd);
    // The descriptor was opened before the root changed, so this name still leads to the host's
    // file although its path now shows something else. It needs the new /proc to be mounted.
    std::string source = "/proc/self/fd/" + std::to_string(binFd);
    KeeperCheck(mount(source.c_str(), UPDATER_BIN, nullptr, MS_BIND, nullptr) == 0, "bind updater");
}

// Never returns: it exits with 127 when a required step fails and with 0 when the life pipe
// reports anything. The order of the mounts matters, since later steps use what earlier ones put
// in place.
[[noreturn]] void KeeperMain(int readyFd, int lifeFd) {
    int binFd = open(UPDATER_BIN, O_PATH | O_CLOEXEC);
    // Without this, mounts made below could spread to the host, and pivot_root refuses to work on
    // shared mounts.
    KeeperCheck(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    // Staging area for the overlay, on a tmpfs that exists only here.
    KeeperCheck(mount("appliance", "/tmp", "tmpfs", 0, "mode=0755") == 0, "staging tmpfs");
    for (const char* d : {"/tmp/upper", "/tmp/work", "/tmp/root"}) KeeperCheck(mkdir(d, 0755) == 0, d);
    // Reads fall through to the host's files while changes land in the upper directory, so the
    // host stays as it is. The overlay does not take in file systems mounted below "/", which is
    // why /proc, /sys, /dev and others are mounted anew. The upper and work directories must share
    // one file system.
    KeeperCheck(mount("overlay", "/tmp/root", "overlay", 0, "lowerdir=/,upperdir=/tmp/upper,workdir=/tmp/work") == 0,
                "overlay root");
    KeeperCheck(chdir("/tmp/root") == 0, "chdir root");
    mkdir(".oldroot", 0700);
    // The old root has to be put below the new one, hence the directory made just before. It stays
    // reachable there until the updater has been bound.
    KeeperCheck(syscall(SYS_pivot_root, ".", ".oldroot") == 0, "pivot_root");
    KeeperCheck(chdir("/") == 0, "chdir /");

    // A proc mounted from here shows the PID namespace of the process that mounts it, so programs
    // inside see the keeper as PID 1.
    KeeperCheck(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, "mount /proc");
    KeeperCheck(mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0,
                "mount /sys");
    // Unlike /tmp and /run, this tmpfs is mounted without MS_NODEV, or the nodes made below and by
    // MakeNode could not be opened.
    KeeperCheck(mount("dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") == 0, "mount /dev");
    KeeperCheck(mount("tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0, "mount /tmp");
    KeeperCheck(mount("run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0, "mount /run");

    MakeDevNode("/dev/null", S_IFCHR | 0666, 1, 3);
    MakeDevNode("/dev/zero", S_IFCHR | 0666, 1, 5);
    MakeDevNode("/dev/full", S_IFCHR | 0666, 1, 7);
    MakeDevNode("/dev/random", S_IFCHR | 0666, 1, 8);
    MakeDevNode("/dev/urandom", S_IFCHR | 0666, 1, 9);
    MakeDevNode("/dev/tty", S_IFCHR | 0666, 5, 0);
    MakeDevNode("/dev/loop-control", S_IFCHR | 0660, 10, 237);
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
    mkdir("/dev/shm", 01777);
    mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    mkdir("/dev/pts", 0755);

    KeeperCheck(mkdir("/run/appliance", 0700) == 0, "mkdir /run/appliance");
    KeeperCheck(mkdir(kImageDir, 0700) == 0, "mkdir images");
    // Needs both /proc and /run/appliance, as it stages the real entries in the one and covers a
    // directory of the other.
    ReplaceKernelDir();

    ExposeUpdater(binFd);  // while the file's mount is still attached
    if (binFd >= 0) close(binFd);
    // The overlay holds its own references to its layers, so it goes on working after the old root
    // and the staging tmpfs drop out of sight.
    KeeperCheck(umount2("/.oldroot", MNT_DETACH) == 0, "detach old root");
    rmdir("/.oldroot");

    BringLoopbackUp();
    // Changes only the name in this UTS namespace. The length leaves out the terminating zero.
    sethostname("naos", 4);

    // Sent only once the root is complete. If the keeper dies earlier, the test reads end of file
    // here instead of waiting forever.
    char ok = 1;
    KeeperCheck(write(readyFd, &ok, 1) == 1, "report ready");
    close(readyFd);

    for (;;) {
        pollfd pfd{lifeFd, POLLIN, 0};
        // The 200 ms limit gives the loop its chance to reap: orphans inside are handed to PID 1
        // and would stay zombies. When the keeper exits, the kernel kills whatever is left in its
        // PID namespace.
        int n = poll(&pfd, 1, 200);
        if (n > 0) _exit(0);  // EOF or anything: the test is done with us
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

// A pipe may hand over fewer bytes than asked, so this loops until len is reached. End of file
// before that counts as failure, which is how a dead child is noticed.
int ReadFully(int fd, void* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, static_cast<char*>(buf) + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        got += n;
    }
    return 0;
}

// Splits a datagram by its shape. "<15>Jan  2 03:04:05 prog[12]: text" gives priority 15, skips
// the 16 characters of the time stamp, and leaves ident "prog[12]" and message "text". Without ":
// " the ident stays empty and the rest is the message; later ": " pairs belong to the message.
SyslogLine ParseSyslog(const std::string& raw) {
    SyslogLine line;
    line.raw = raw;
    size_t pos = 0;
    if (!raw.empty() && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close != std::string::npos) {
            line.priority = atoi(raw.substr(1, close - 1).c_str());
            pos = close + 1;
        }
    }
    // "Mmm dd hh:mm:ss " time stamp.
    if (raw.size() >= pos + 16 && raw[pos + 3] == ' ' && raw[pos + 9] == ':') pos += 16;
    size_t colon = raw.find(": ", pos);
    if (colon != std::string::npos) {
        line.ident = raw.substr(pos, colon - pos);
        line.message = raw.substr(colon + 2);
    } else {
        line.message = raw.substr(pos);
    }
    while (!line.message.empty() && line.message.back() == '\n') line.message.pop_back();
    return line;
}

// Starts from a fixed set so that the host's environment does not sway a test; only the sanitizer
// options and TZ pass through when set. The caller's entries go in last and replace an equal name,
// and the map keeps names unique.
std::vector<std::string> DefaultEnv(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", "/root"},
        {"LANG", "C"},
        {"LC_ALL", "C"},
    };
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
        if (const char* v = getenv(pass)) env[pass] = v;
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// A descriptor that this process holds into an appliance (a read or a
// write from this side) must not be inherited by a child that another
// thread forks at that instant: the child would hold it for as long as it
// lives, and an unmount in that appliance would find its file system busy.
// Forks take this lock alone, the steps that open from this side share it.
std::shared_mutex& ForkLock() {
    static std::shared_mutex lock;
    return lock;
}

pid_t ForkAlone() {
    // Waits until the holders of the shared lock have closed their descriptors. The parent lets go
    // of the lock when it returns.
    std::unique_lock lock(ForkLock());
    pid_t pid = fork();
    if (pid == 0) {
        // The child's only thread starts with a lock of its own.
        lock.release();
        // The copied mutex still looks held, by a thread that does not exist in the child. Without
        // a new one, a callback that calls WriteFile on an appliance would wait forever.
        new (&ForkLock()) std::shared_mutex();
    }
    return pid;
}

int MakeParents(const std::string& path) {
    std::error_code ec;
    // The error_code form does not throw, which suits callbacks running in a forked child.
    // Directories that exist already are no error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return ec ? -1 : 0;
}

}  // namespace

std::string UpdaterBinary() { return UPDATER_BIN; }

// Returns only when the sandbox is ready for Spawn. A destructor does not run for an object whose
// constructor throws, so the later failure paths call Teardown themselves.
Appliance::Appliance() {
    static int counter = 0;
    // Process id and a running count, such as "4711-2" for the second appliance of process 4711.
    // Image names and loop labels carry it.
    tag_ = std::to_string(getpid()) + "-" + std::to_string(++counter);

    // ready carries one byte from the finished keeper, report carries the keeper's process id, and
    // life carries no data: closing its write end is the signal to stop.
    int ready[2], life[2], report[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(life, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error(Errno("pipe", errno));
    pid_t parent = getpid();
    pid_t outer = ForkAlone();
    if (outer < 0) throw std::runtime_error(Errno("fork", errno));
    if (outer == 0) {
        // Outer child: new namespaces, then the keeper as PID 1 inside.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(ready[0]);
        // A copy of the write end kept here would be inherited by the keeper, which would then
        // never see end of file.
        close(life[1]);
        close(report[0]);
        KeeperCheck(unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET) == 0,
                    "unshare");
        // A new PID namespace takes in only later children, not the caller, so another fork is
        // needed to get its PID 1.
        pid_t keeper = fork();
        if (keeper < 0) KeeperDie("fork keeper");
        if (keeper == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(report[1]);
            KeeperMain(ready[1], life[0]);
        }
        close(ready[1]);
        close(life[0]);
        // fork returned the id as the host counts it, which the test needs for /proc/<id>; the
        // keeper itself would only see 1.
        KeeperCheck(write(report[1], &keeper, sizeof keeper) == sizeof keeper, "report keeper");
        close(report[1]);
        int st = 0;
        while (waitpid(keeper, &st, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    // The test must drop its copies of the write ends, or the reads below would hang when a child
    // dies early.
    close(ready[1]);
    close(life[0]);
    close(report[1]);
    outer_ = outer;
    keeperPipe_ = life[1];
    pid_t keeper = -1;
    char ok = 0;
    bool good = ReadFully(report[0], &keeper, sizeof keeper) == 0 && ReadFully(ready[0], &ok, 1) == 0 && ok == 1;
    close(report[0]);
    close(ready[0]);
    if (!good) {
        // keeper_ is not set yet at this point. Killing the outer child is enough, because the
        // keeper asked to be killed when its parent dies.
        Teardown();
        throw std::runtime_error("appliance keeper failed to start");
    }
    keeper_ = keeper;

    // The system-log collector: a datagram socket bound at /dev/log inside.
    syslogFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Going through /proc/<keeper>/root places the socket in the sandbox's /dev while its
    // descriptor stays in the test process.
    std::string logPath = "/proc/" + std::to_string(keeper_) + "/root/dev/log";
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", logPath.c_str());
    if (syslogFd_ < 0 || bind(syslogFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        Teardown();
        throw std::runtime_error(Errno("bind /dev/log", err));
    }
    // Sending to the socket needs write permission on its file, so programs that are not root can
    // log too.
    chmod(logPath.c_str(), 0666);
    // The keeper reported ready after pivot_root, so this is the finished inner root. OpenInside
    // resolves its paths from this descriptor.
    rootFd_ = open(("/proc/" + std::to_string(keeper_) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) {
        int err = errno;
        Teardown();
        throw std::runtime_error(Errno("open the appliance's root", err));
    }
    // Asks for 4 MiB so that a burst of messages fits before the next Drain. The kernel may grant
    // less, and that is accepted.
    int rcvbuf = 4 << 20;
    setsockopt(syslogFd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
}

Appliance::~Appliance() { Teardown(); }

// Can be called on a half-built appliance and more than once, as each member goes back to -1 after
// use.
void Appliance::Teardown() {
    if (keeperPipe_ >= 0) close(keeperPipe_);
    keeperPipe_ = -1;
    // Killing PID 1 of a PID namespace takes every process in it along, including daemons that a
    // test left behind.
    if (keeper_ > 0) kill(keeper_, SIGKILL);
    if (outer_ > 0) {
        kill(outer_, SIGKILL);
        // Only the outer child is a child of this process, so it is the one to be waited for.
        while (waitpid(outer_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    outer_ = keeper_ = -1;
    if (syslogFd_ >= 0) close(syslogFd_);
    syslogFd_ = -1;
    if (rootFd_ >= 0) close(rootFd_);
    rootFd_ = -1;
    // The loop devices detach by themselves once the last descriptor is
    // closed and the sandbox's mounts of them are gone.
    for (auto& loop : loops_) close(loop.fd);
    loops_.clear();
}

// The path must begin with "/". An absolute link inside it would resolve against this process's
// own root, which OpenInside avoids.
std::string Appliance::HostPath(const std::string& path) const {
    return "/proc/" + std::to_string(keeper_) + "/root" + path;
}

// Runs the callback in a grandchild inside the sandbox and returns when it has ended and its
// output is read. Changes the callback makes to captured variables stay in that process; only
// status, output and files come back.
RunResult Appliance::Spawn(const std::function<int()>& child, const std::string& input) {
    int out[2], err[2], in[2], status[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC) || pipe2(status, O_CLOEXEC))
        throw std::runtime_error(Errno("pipe", errno));
    std::string nsBase = "/proc/" + std::to_string(keeper_) + "/ns/";
    pid_t parent = getpid();
    // Text still in stdio buffers would be copied by the fork and written a second time by the
    // child's own flush.
    fflush(nullptr);
    pid_t runner = ForkAlone();
    if (runner < 0) throw std::runtime_error(Errno("fork", errno));
    if (runner == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // Only the ends this side uses stay open, so that readers see EOF.
        close(in[1]);
        close(out[0]);
        close(err[0]);
        close(status[0]);
        // Enter every namespace of the sandbox; mount last, since it changes
        // what /proc shows.
        int fds[5];
        const char* names[5] = {"ipc", "uts", "net", "pid", "mnt"};
        for (int i = 0; i < 5; i++) {
            // All five are opened before the first switch, because the keeper's id means nothing
            // in the sandbox's own /proc.
            fds[i] = open((nsBase + names[i]).c_str(), O_RDONLY | O_CLOEXEC);
            if (fds[i] < 0) KeeperDie(names[i]);
        }
        for (int i = 0; i < 5; i++) {
            if (setns(fds[i], 0) != 0) KeeperDie("setns");
            close(fds[i]);
        }
        if (chdir("/") != 0) KeeperDie("chdir");
        // The runner itself stays in the old PID namespace after setns; this child is the first
        // process that is really inside.
        pid_t inner = fork();
        if (inner < 0) KeeperDie("fork");
        if (inner == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // With the runner as only writer, the test sees end of file if the runner dies without
            // reporting.
            close(status[1]);
            // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive an execve
            // while the pipe ends they came from do not. Empty input becomes the sandbox's
            // /dev/null.
            dup2(input.empty() ? open("/dev/null", O_RDONLY) : in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            closelog();  // reconnect to this sandbox's /dev/log
            int rc = child();
            fflush(nullptr);
            // An exit status holds eight bits, so a callback's -1 arrives as 255. _exit skips the
            // test process's exit handlers, which is why the flush comes first.
            _exit(rc & 0xff);
        }
        close(out[1]);
        close(err[1]);
        close(in[0]);
        int st = 0;
        while (waitpid(inner, &st, 0) < 0 && errno == EINTR) {
        }
        // The test is not the parent of the inner process and cannot wait for it, so the runner
        // passes the raw wait status on.
        if (write(status[1], &st, sizeof st) != sizeof st) _exit(127);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    close(in[0]);
    close(status[1]);
    // A blocking write could hang on a program that does not read its input, while that program
    // hangs on an output pipe nobody empties.
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    RunResult result;
    size_t written = 0;
    int inFd = input.empty() ? -1 : in[1];
    if (inFd < 0) close(in[1]);
    int rawStatus = -1;
    bool gotStatus = false;
    bool outOpen = true, errOpen = true;
    // Input, both outputs, the log and the status are served together, so none of them can fill up
    // and stall the program.
    while (!gotStatus || outOpen || errOpen) {
        pollfd pfd[5] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {syslogFd_, POLLIN, 0}, {status[0], POLLIN, 0},
                         {inFd, POLLOUT, 0}};
        // poll skips entries with a negative descriptor, which is how finished streams drop out
        // while the indexes stay fixed.
        if (!outOpen) pfd[0].fd = -1;
        if (!errOpen) pfd[1].fd = -1;
        if (gotStatus) pfd[3].fd = -1;
        // Waits without limit while the program runs. Once its status is in, 100 ms without an
        // event ends the loop.
        int n = poll(pfd, 5, gotStatus ? 100 : -1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;  // the program is gone; a daemon it left may hold the pipes
        char buf[65536];
        for (int i = 0; i < 2; i++) {
            if (pfd[i].fd >= 0 && pfd[i].revents) {
                ssize_t r = read(pfd[i].fd, buf, sizeof buf);
                if (r > 0)
                    (i == 0 ? result.out : result.err).append(buf, r);
                else if (r == 0 || errno != EINTR)
                    (i == 0 ? outOpen : errOpen) = false;
            }
        }
        // A full datagram queue would make senders block in syslog, so messages are taken out
        // during the run.
        if (pfd[2].revents) Drain();
        if (pfd[3].fd >= 0 && pfd[3].revents) {
            // End of file here means that the runner failed before it could report, for instance
            // in setns; the result is then -1.
            if (ReadFully(status[0], &rawStatus, sizeof rawStatus) != 0) rawStatus = -1;
            gotStatus = true;
        }
        if (pfd[4].fd >= 0 && pfd[4].revents) {
            ssize_t w = write(inFd, input.data() + written, input.size() - written);
            if (w > 0) written += w;
            // An error such as a closed pipe counts as everything written, so the rest of the
            // input is dropped and the run goes on.
            if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written >= input.size()) {
                // Closing the pipe is what gives the program end of file on its input.
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);
    close(status[0]);
    while (waitpid(runner, nullptr, 0) < 0 && errno == EINTR) {
    }
    Drain();
    if (rawStatus == -1)
        result.status = -1;
    else if (WIFEXITED(rawStatus))
        result.status = WEXITSTATUS(rawStatus);
    else if (WIFSIGNALED(rawStatus))
        result.status = 128 + WTERMSIG(rawStatus);
    return result;
}

// argv[0] must be a path inside the sandbox, since execve does no search in PATH. Failures before
// the program starts give 127 and a message in the captured error output.
RunResult Appliance::Run(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("empty argv");
    std::vector<std::string> env = DefaultEnv(options.env);
    return Spawn(
        [&]() -> int {
            if (chdir(options.cwd.c_str()) != 0) {
                dprintf(2, "appliance: chdir %s: %s\n", options.cwd.c_str(), strerror(errno));
                return 127;
            }
            if (!options.output.empty()) {
                // Opened after the chdir, so a relative name counts from cwd. The program's output
                // then goes to this file and RunResult's out stays empty. A link as the last part
                // of the name is refused.
                int fd = open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
                if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
                    dprintf(2, "appliance: open %s: %s\n", options.output.c_str(), strerror(errno));
                    return 127;
                }
                close(fd);
            }
            // execve wants arrays of pointers ended by null. They point into argv and env, whose
            // strings live on in this forked copy until the program takes over.
            std::vector<char*> args, envp;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            execve(args[0], args.data(), envp.data());
            // Reached only when execve failed, as success does not return.
            dprintf(2, "appliance: exec %s: %s\n", args[0], strerror(errno));
            return 127;
        },
        options.input);
}

RunResult Appliance::RunFn(const std::function<int()>& fn) { return Spawn(fn, ""); }

void Appliance::Check(const RunResult& r, const std::string& what) const {
    if (r.status != 0)
        throw std::runtime_error("appliance: " + what + " failed (" + std::to_string(r.status) + "): " + r.err +
                                 r.out);
}

// The parent directory of path inside, made as create_directories would.
UniqueFd Appliance::ParentInside(const std::string& path) const {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    UniqueFd dir = OpenInside("/", O_PATH | O_DIRECTORY);
    std::string at;
    for (const auto& part : parent.relative_path()) {
        at += "/" + part.string();
        // An existing entry is accepted here; if it turns out not to be a directory, the open
        // below fails.
        if (mkdirat(dir.Get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            throw std::runtime_error(Errno("appliance: mkdir " + at, errno));
        // Reopened by its whole path, so that a link on the way resolves inside.
        dir = OpenInside(at, O_PATH | O_DIRECTORY);
        if (!dir) throw std::runtime_error(Errno("appliance: open " + at, errno));
    }
    return dir;
}

void Appliance::WriteFile(const std::string& path, std::string_view content, mode_t mode) {
    std::shared_lock lock(ForkLock());
    UniqueFd dir = ParentInside(path);
    std::string name = std::filesystem::path(path).filename();
    // openat does not confine links to the sandbox as OpenInside does, so an absolute link as the
    // last part could lead to a host file. O_NOFOLLOW refuses it.
    UniqueFd fd(openat(dir.Get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    // The mode is set again because open applies the umask and leaves an existing file's mode
    // alone. close is checked too, as a write error may show only there.
    if (!fd || WriteAll(fd.Get(), content) != 0 || fchmod(fd.Get(), mode) != 0 || close(fd.Release()) != 0)
        throw std::runtime_error(Errno("appliance: write " + path, errno));
}

UniqueFd Appliance::OpenInside(const std::string& path, int flags) const {
    open_how how{};
    // No mode is passed along, so this is for opening what exists, not for creating. On failure
    // the descriptor is empty and errno tells why.
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT;   // absolute links resolve inside, ".." stops at its root
    return UniqueFd(static_cast<int>(syscall(SYS_openat2, rootFd_, path.c_str(), &how, sizeof how)));
}

// Reads and looks happen from this side: a step inside forks this process
// twice, and the sweeps make thousands of them. Not under "/proc", whose
// "self" would name this process.
static bool FromThisSide(const std::string& path) { return !path.starts_with("/proc/"); }

std::string Appliance::ReadFile(const std::string& path) const {
    if (FromThisSide(path)) {
        std::shared_lock lock(ForkLock());
        UniqueFd fd = OpenInside(path, O_RDONLY);
        std::string content;
        char buf[65536];
        // A failed open starts n at -1, so that it ends in the same throw as a failed read. An
        // interrupted read is repeated.
        ssize_t n = fd ? 0 : -1;
        while (fd && ((n = read(fd.Get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0) content.append(buf, static_cast<size_t>(n));
        if (n < 0) throw std::runtime_error(Errno("appliance: read " + path, errno));
        return content;
    }
    // Running inside collects log messages and so changes the object, although the read is const
    // to callers.
    auto* self = const_cast<Appliance*>(this);
    RunResult r = self->RunFn([&]() -> int {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            perror(path.c_str());
            return 1;
        }
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            // Standard output is the way back: Spawn gathers it and it becomes the returned
            // content.
            if (write(1, buf, n) != n) return 2;
        }
        return n < 0 ? 3 : 0;
    });
    Check(r, "read " + path);
    return r.out;
}

bool Appliance::Exists(const std::string& path) const {
    if (FromThisSide(path)) {
        std::shared_lock lock(ForkLock());
        // O_NOFOLLOW looks at a link itself, so a dangling link exists, just as with the lstat
        // below. Any failure to open counts as absent.
        return static_cast<bool>(OpenInside(path, O_PATH | O_NOFOLLOW));
    }
    auto* self = const_cast<Appliance*>(this);
    return self->RunFn([&]() -> int {
                   struct stat st {};
                   return lstat(path.c_str(), &st) == 0 ? 0 : 1;
               })
               .status == 0;
}

void Appliance::MakeDirs(const std::string& path, mode_t mode) {
    Check(RunFn([&]() -> int {
              std::error_code ec;
              std::filesystem::create_directories(path, ec);
              if (ec) return 1;
              // Only the last directory gets the mode, free of the umask; parents made on the way
              // keep their defaults.
              return chmod(path.c_str(), mode) == 0 ? 0 : 2;
          }),
          "mkdir " + path);
}

// The outcome is not reported, and a path that does not exist is fine.
void Appliance::Remove(const std::string& path) {
    RunFn([&]() -> int {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        return 0;
    });
}

// The target is stored as given and need not exist. An existing linkPath makes symlink fail, and
// so this throws.
void Appliance::Symlink(const std::string& target, const std::string& linkPath) {
    Check(RunFn([&]() -> int {
              MakeParents(linkPath);
              return symlink(target.c_str(), linkPath.c_str()) == 0 ? 0 : 1;
          }),
          "symlink " + linkPath);
}

void Appliance::Chown(const std::string& path, uid_t uid) {
    // lchown changes a link itself, not its target, and the uid serves as group id too.
    Check(RunFn([&]() -> int { return lchown(path.c_str(), uid, uid) == 0 ? 0 : 1; }), "chown " + path);
}

// The interpreter line is put in front, so body starts with the first command.
void Appliance::InstallScript(const std::string& path, std::string_view body) {
    WriteFile(path, "#!/bin/sh\n" + std::string(body), 0755);
}

void Appliance::InstallUpdater(const std::string& path) {
    std::string bin = UpdaterBinary();
    // Opened on the host before the fork, because the path may not lead to this file inside. The
    // child inherits the descriptor.
    int src = open(bin.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) throw std::runtime_error(Errno("open " + bin, errno));
    RunResult r = RunFn([&]() -> int {
        MakeParents(path);
        off_t offset = 0;
        int dst = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (dst < 0) return 1;
        char buf[1 << 16];
        ssize_t n;
        // pread keeps its own position and leaves alone the file offset, which parent and child
        // share.
        while ((n = pread(src, buf, sizeof buf, offset)) > 0) {
            if (write(dst, buf, n) != n) {
                perror("write");
                return 2;
            }
            offset += n;
        }
        if (n < 0) {
            perror("read updater");
            return 2;
        }
        fchmod(dst, 0755);
        return close(dst) == 0 ? 0 : 3;
    });
    close(src);
    Check(r, "install updater at " + path);
}

// Works because ReplaceKernelDir made the directory a tmpfs. Use it for names the kernel lacks: an
// existing name is bound to the real entry, and the write would reach that.
void Appliance::SetKernelFile(const std::string& name, std::string_view content) {
    WriteFile("/proc/sys/kernel/" + name, content, 0644);
}

void Appliance::Drain() {
    if (syslogFd_ < 0) return;
    char buf[65536];
    for (;;) {
        // Each receive takes one datagram, that is one message, and the loop ends when the queue
        // is empty.
        ssize_t n = recv(syslogFd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        syslog_.push_back(ParseSyslog(std::string(buf, n)));
    }
}

// Returns a copy of all messages since the start or the last ClearSyslog, across several runs.
std::vector<SyslogLine> Appliance::Syslog() {
    Drain();
    return syslog_;
}

std::vector<std::string> Appliance::SyslogMessages() {
    Drain();
    std::vector<std::string> out;
    for (const auto& l : syslog_) out.push_back(l.message);
    return out;
}

void Appliance::ClearSyslog() {
    // Messages still waiting in the socket must go too, or they would turn up later as new ones.
    Drain();
    syslog_.clear();
}

void Appliance::MakeNode(const std::string& devPath, int major, int minor) {
    std::shared_lock lock(ForkLock());
    UniqueFd dir = ParentInside(devPath);
    std::string name = std::filesystem::path(devPath).filename();
    // mknodat fails on an existing name, so an old node is removed first. If there is none, the
    // failure does no harm.
    unlinkat(dir.Get(), name.c_str(), 0);
    if (mknodat(dir.Get(), name.c_str(), S_IFBLK | 0660, makedev(major, minor)) != 0)
        throw std::runtime_error(Errno("appliance: mknod " + devPath, errno));
}

// Image names carry the sandbox's tag: the kernel shows a loop device's
// backing file by its path, which would otherwise be the same in every
// sandbox ("/run/appliance/img/1.img").
std::string Appliance::NextImagePath() {
    // With tag "4711-2" the first image is "/run/appliance/img/4711-2-1.img".
    return std::string(kImageDir) + "/" + tag_ + "-" + std::to_string(++imageCount_) + ".img";
}

std::string Appliance::NewImage(uint64_t bytes) {
    std::string image = NextImagePath();
    std::shared_lock lock(ForkLock());
    UniqueFd dir = ParentInside(image);
    std::string name = std::filesystem::path(image).filename();
    UniqueFd fd(openat(dir.Get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Growing an empty file makes it sparse: it reads as zeros and takes memory in the tmpfs only
    // where something is written.
    if (!fd || ftruncate(fd.Get(), static_cast<off_t>(bytes)) != 0)
        throw std::runtime_error(Errno("appliance: create image " + image, errno));
    return image;
}

// Shows size bytes of the image from offset on as a block device at devPath inside, and returns
// the loop number. Loop devices belong to the whole machine, not to a namespace, so they are set
// up through the host's /dev.
int Appliance::AttachLoop(const std::string& image, uint64_t offset, uint64_t size, const std::string& devPath) {
    int backing = open(HostPath(image).c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) throw std::runtime_error(Errno("open image " + image, errno));
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        close(backing);
        throw std::runtime_error(Errno("open /dev/loop-control", errno));
    }
    int number = -1, fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        // This names a free device without reserving it. Another process may take it first, which
        // LOOP_CONFIGURE reports as EBUSY, and the loop then asks for another number.
        number = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        std::string node = "/dev/loop" + std::to_string(number);
        fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // No node on the host yet (not a devtmpfs): make a private one.
            usleep(1000);
            continue;
        }
        loop_config cfg{};
        cfg.fd = backing;
        cfg.info.lo_offset = offset;
        cfg.info.lo_sizelimit = size;
        // The device detaches itself after its last close, so the descriptor kept in loops_ holds
        // it in place until Teardown.
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        snprintf(reinterpret_cast<char*>(cfg.info.lo_file_name), LO_NAME_SIZE, "appliance-%s%s", tag_.c_str(),
                 image.c_str());
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) != 0) {
            close(fd);
            fd = -1;
            if (errno != EBUSY) break;
        }
    }
    int err = errno;
    close(ctl);
    // The loop device keeps its own reference to the image, so this descriptor is no longer
    // needed.
    close(backing);
    if (fd < 0) throw std::runtime_error(Errno("attach loop device for " + image, err));
    // Recorded before MakeNode, so that Teardown still closes the descriptor if making the node
    // throws.
    loops_.push_back(Loop{number, fd, devPath, image});
    struct stat st {};
    fstat(fd, &st);
    // The device's own numbers go into the node, so devPath can be any name a test wants, whatever
    // the loop number.
    MakeNode(devPath, major(st.st_rdev), minor(st.st_rdev));
    return number;
}

// An empty fsType leaves the device raw. The vfat tool gets only the device, so populateFrom has
// no effect there; for the others it names a directory inside the sandbox whose content is copied
// in.
void Appliance::Format(const std::string& device, const std::string& fsType, const std::string& populateFrom) {
    if (fsType.empty()) return;
    std::vector<std::string> argv;
    if (fsType == "vfat") {
        argv = {"/usr/sbin/mkfs.vfat", device};
    } else {
        argv = {"/usr/sbin/mkfs." + fsType, "-q", "-F", "-E", "root_owner=0:0"};
        if (!populateFrom.empty()) argv.insert(argv.end(), {"-d", populateFrom});
        argv.push_back(device);
    }
    Check(Run(argv), "format " + device + " as " + fsType);
}

void Appliance::AddBlockDevice(const std::string& devPath, uint64_t bytes, const std::string& fsType,
                               const std::string& populateFrom) {
    std::string image = NewImage(bytes);
    AttachLoop(image, 0, bytes, devPath);
    Format(devPath, fsType, populateFrom);
}

// Sectors are 512 bytes. Each partition is a loop device of its own over a window of the same
// image: for "/dev/sdq", a first part starting at sector 2048 becomes /dev/sdq1 at byte 1048576.
// No partition table is written.
void Appliance::AddDisk(const std::string& devPath, uint64_t totalSectors, const std::vector<PartitionSpec>& parts) {
    std::string image = NewImage(totalSectors * 512);
    AttachLoop(image, 0, totalSectors * 512, devPath);
    for (size_t i = 0; i < parts.size(); i++) {
        std::string part = devPath + std::to_string(i + 1);
        AttachLoop(image, parts[i].startSector * 512, parts[i].sectors * 512, part);
        Format(part, parts[i].fsType, "");
    }
}

void Appliance::Mount(const std::string& devPath, const std::string& mountPoint, const std::string& fsType,
                      unsigned long flags, const std::string& data) {
    Check(RunFn([&]() -> int {
              std::error_code ec;
              // A failure here is not looked at, because the mount then fails and reports it.
              std::filesystem::create_directories(mountPoint, ec);
              if (mount(devPath.c_str(), mountPoint.c_str(), fsType.c_str(), flags,
                        data.empty() ? nullptr : data.c_str()) != 0) {
                  perror(("mount " + devPath).c_str());
                  return 1;
              }
              return 0;
          }),
          "mount " + devPath + " at " + mountPoint);
}

void Appliance::Umount(const std::string& mountPoint) {
    Check(RunFn([&]() -> int {
              // Without flags a busy file system is refused instead of detached later, so a
              // forgotten open file makes this throw.
              if (umount2(mountPoint.c_str(), 0) != 0) {
                  perror(("umount " + mountPoint).c_str());
                  return 1;
              }
              return 0;
          }),
          "umount " + mountPoint);
}

void Appliance::AddVolume(const std::string& mountPoint, uint64_t bytes, const std::string& fsType, bool readOnly,
                          const std::string& devPath) {
    std::string dev = devPath;
    // With no device given, "/volume1" is mounted from "/dev/vg1/volume1".
    if (dev.empty()) dev = "/dev/vg1" + mountPoint;
    AddBlockDevice(dev, bytes, fsType);
    Mount(dev, mountPoint, fsType, readOnly ? MS_RDONLY : 0);
}

// A block device reads to its end like a file, so the whole device comes back in memory, unused
// areas included.
std::string Appliance::ReadDevice(const std::string& devPath) const { return ReadFile(devPath); }

std::vector<int> Appliance::LoopNumbers() const {
    std::vector<int> out;
    // In order of attachment: for AddDisk the whole disk comes first, then its partitions.
    for (const auto& l : loops_) out.push_back(l.number);
    return out;
}

}  // namespace appliance
