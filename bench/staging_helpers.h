// What the staging benchmarks share: a timer, the staging of a patch's
// root archive in the simulated appliance, and data that compresses as a
// root file system does.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/appliance.h"
#include "updater/common/run_context.h"
#include "updater/full_update/staging.h"

namespace benchsupport {

inline double Seconds(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void Must(const appliance::RunResult& r, const char* what) {
    if (r.status != 0) {
        fprintf(stderr, "%s failed (%d): %s\n", what, r.status, r.err.c_str());
        exit(2);
    }
}

// Stages patchDir/hda1.tgz onto /volume1 with decompression (the archive
// stays: the staging decompresses, it does not move); returns the child's
// peak resident memory in KiB. With cpus > 0 the staging and the programs it
// starts run on that many of the allowed CPUs (xz -T0 counts only those).
// Keeps the calling process (and what it starts) on its first cpus CPUs;
// false when it cannot.
inline bool LimitCpus(int cpus) {
    cpu_set_t allowed, chosen;
    CPU_ZERO(&chosen);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; cpu++)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            taken++;
        }
    return sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

inline long Stage(appliance::Appliance& app, long long extractKB, const std::string& patchDir = "/tmp/patch",
                  int cpus = 0) {
    auto r = app.RunFn([extractKB, patchDir, cpus] {
        if (cpus > 0 && !LimitCpus(cpus)) return 1;
        UPDT_RUN_CONTEXT ctx;
        ctx.patchDir = patchDir;
        UPDT_PATCH_INFO info{};
        info.extractSizeKB = extractKB;
        if (UPDTMoveOrExtractPatch(ctx, &info, 1) != 0) return 1;
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        printf("%ld", ru.ru_maxrss);
        return 0;
    });
    Must(r, "staging");
    app.Remove("/volume1/ArdoUpgrade.tar");
    return std::stol(r.out);
}

// Writes text-like data that compresses as a root archive does: random bytes
// in base64, 76 characters a line.
inline void MakeTextData(appliance::Appliance& app, const char* szPath, long long bytes) {
    Must(app.RunFn([szPath, bytes] {
             static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             int in = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
             int out = open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
             if (in < 0 || out < 0) return 1;
             unsigned char raw[57 * 1024];
             std::string text;
             for (long long left = bytes; left > 0;) {
                 if (read(in, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) return 1;
                 text.clear();
                 for (size_t line = 0; line < sizeof raw; line += 57) {
                     for (size_t i = line; i < line + 57; i += 3) {
                         unsigned v = raw[i] << 16 | raw[i + 1] << 8 | raw[i + 2];
                         for (int shift : {18, 12, 6, 0}) text += kDigits[(v >> shift) & 63];
                     }
                     text += '\n';
                 }
                 size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(text.size())));
                 if (write(out, text.data(), n) != static_cast<ssize_t>(n)) return 1;
                 left -= static_cast<long long>(n);
             }
             return close(out) == 0 && close(in) == 0 ? 0 : 1;
         }),
         "make data");
}

}  // namespace benchsupport
