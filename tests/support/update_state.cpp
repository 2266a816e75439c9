/*
 * Takes a picture of the appliance that two snapshots can be compared by: SnapshotUpdateState
 * hashes three devices through DeviceHash, lists the volume and reads the rollback floor, keeping
 * each as text so that plain equality tells whether anything differs.
 */
#include "support/update_state.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "auth/fields.h"
#include "auth/rollback_floor.h"

namespace testsupport {

std::string DeviceHash(appliance::Appliance& app, const std::string& dev) {
    // The lambda reports through its status and its printed output: 1 when opening or reading
    // fails, otherwise 0 with the digest and the byte count.
    auto r = app.RunFn([&] {
        int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
        std::vector<unsigned char> buf(1 << 20);
        uint64_t bytes = 0;
        for (ssize_t n; (n = read(fd, buf.data(), buf.size())) != 0; bytes += static_cast<uint64_t>(n)) {
            if (n < 0) return 1;
            crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
        }
        unsigned char digest[crypto_generichash_BYTES];
        crypto_generichash_final(&state, digest, sizeof digest);
        printf("%s %llu", AuthHex(digest, sizeof digest).c_str(), static_cast<unsigned long long>(bytes));
        return 0;
    });
    if (r.status != 0) throw std::runtime_error("cannot read " + dev);
    return r.out;
}

UpdateState SnapshotUpdateState(appliance::Appliance& app) {
    UpdateState s;
    s.boot = DeviceHash(app, "/dev/ardoboot2");
    s.factory = DeviceHash(app, "/dev/ardoboot1");
    s.system = DeviceHash(app, "/dev/md0");
    // %T@ is the modification time in seconds, so a file rewritten with the same content normally
    // shows as a change too.
    s.volume = app.Run({"/usr/bin/find", "/volume1", "-printf", "%y %p %s %T@ %m %U\\n"}).out;
    s.floor = "(none)";
    if (app.Exists(AUTH_FLOOR_FILE)) {
        try {
            // If this read fails although the path exists, a fixed text stands in, so the snapshot
            // can still be compared.
            s.floor = app.ReadFile(AUTH_FLOOR_FILE);
        } catch (const std::runtime_error&) {
            s.floor = "(not a file)";
        }
    }
    return s;
}

}  // namespace testsupport
