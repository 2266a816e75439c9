// The package PKI vault: 512 bytes on the boot partition, a 16-byte
// authentication tag followed by the 496-byte payload, sealed with
// XSalsa20-Poly1305 under the device key. Old systems sealed it with the
// legacy device key; before an upgrade it is sealed again with the current
// one.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "boot/boot_lock.h"
#include "boot/boot_mount.h"
#include "corelib/log.h"
#include "corelib/unique_fd.h"
#include "updater/hooks/device_key.h"
#include "updater/hooks/hooks.h"

namespace {
constexpr char kUnit[] = "updater_hook_pre_lib";

constexpr char kVaultDir[] = "/tmp/bootmnt";
constexpr char kVaultFile[] = "/tmp/bootmnt/Sone.9";
constexpr int kMountAttempts = 5;
// Ties the file layout to libsodium: 16 tag bytes plus 496 payload bytes make 512. A change in
// either size stops the build instead of misreading vaults.
static_assert(kVaultFileSize == crypto_secretbox_MACBYTES + kVaultPayloadSize);
static_assert(kDeviceKeySize == crypto_secretbox_KEYBYTES && kDeviceNonceSize == crypto_secretbox_NONCEBYTES);

// Private copies of the PKI library in packages, removed once the vault is
// sealed with the current key.
constexpr const char* kPackageCopies[] = {
    "/var/packages/Docker/target/lib/libardopki.so",
    "/var/packages/Docker/target/lib/libardopki.so.6",
    "/var/packages/VirtualHub/target/lib/libardopki.so",
    "/var/packages/VirtualHub/target/lib/libardopki.so.6",
    "/var/packages/MailDock-Server/target/lib/libardopki.so",
    "/var/packages/MailDock-Server/target/lib/libardopki.so.6",
    "/var/packages/RapidXferServer/target/lib/libardopki.so",
    "/var/packages/RapidXferServer/target/lib/libardopki.so.6",
};

// Key and nonce of one seal or open, wiped when it ends.
struct Secrets {
    uint8_t key[kDeviceKeySize];
    uint8_t nonce[kDeviceNonceSize];
    Secrets() { sodium_memzero(this, sizeof(*this)); }
    // sodium_memzero is not optimised away, as a plain memset just before the end of an object's
    // life may be.
    ~Secrets() { sodium_memzero(this, sizeof(*this)); }
    Secrets(const Secrets&) = delete;
    Secrets& operator=(const Secrets&) = delete;
};

// A payload buffer wiped when it ends.
struct Payload {
    uint8_t data[kVaultPayloadSize];
    Payload() { sodium_memzero(data, sizeof(data)); }
    ~Payload() { sodium_memzero(data, sizeof(data)); }
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
};

// Only the key depends on blLegacy; the nonce comes from the same call for both. After a failure
// *pSecrets may be partly filled, and its destructor wipes it.
bool GetSecrets(bool blLegacy, Secrets* pSecrets) {
    if ((blLegacy ? DeviceKeyLegacy(pSecrets->key) : DeviceKeyCurrent(pSecrets->key)) != 0) {
        syslog(LOG_ERR, blLegacy ? "fail to get legacy key" : "fail to get key");
        return false;
    }
    if (DeviceNonce(pSecrets->nonce) != 0) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return true;
}

// Reads up to cb bytes; the count read, which is short only at the end of
// the file or on an error.
ssize_t ReadFull(int fd, uint8_t* pBuf, size_t cb) {
    // An error also ends in a short count, not in -1, so callers compare the result with the full
    // size.
    size_t done = 0;
    while (done < cb) {
        ssize_t n = read(fd, pBuf + done, cb - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void CloseVault(UniqueFd* pFd) {
    // Release gives up ownership first, so the destructor of UniqueFd does not close the same
    // descriptor a second time.
    if (close(pFd->Release()) != 0) syslog(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
}

// A temporary file beside the vault, removed unless it was renamed over it.
class TempVault {
public:
    // The file lies in the vault's own directory because rename can replace a file only within one
    // file system. mkostemp later overwrites the six X in path_.
    TempVault() : path_(std::string(kVaultFile) + ".XXXXXX") {}
    ~TempVault() {
        fd_.Reset();
        if (created_ && !committed_) unlink(path_.c_str());
    }
    TempVault(const TempVault&) = delete;
    TempVault& operator=(const TempVault&) = delete;

    bool Create() {
        fd_.Reset(mkostemp(path_.data(), O_CLOEXEC | O_SYNC));
        // Recorded before fchmod, so that the destructor also removes a file whose mode could not
        // be set. The 0400 mode does not affect the descriptor already open for writing.
        created_ = static_cast<bool>(fd_);
        return created_ && fchmod(fd_.Get(), 0400) == 0;
    }
    int Fd() const { return fd_.Get(); }
    int Close() { return close(fd_.Release()); }
    const char* Path() const { return path_.c_str(); }
    void Commit() { committed_ = true; }

private:
    std::string path_;
    UniqueFd fd_;
    bool created_ = false;
    bool committed_ = false;
};

// The boot partition between VaultOpen and VaultClose.
std::optional<BootMount>& VaultMount() {
    // One mount shared by VaultOpen and VaultClose; the functions called between them use paths
    // below kVaultDir and rely on it being mounted.
    static std::optional<BootMount> mount;
    return mount;
}

// A rename changes an entry of the directory, so it is durable only once the directory itself is
// synced.
bool SyncVaultDir() {
    UniqueFd dir(open(kVaultDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && fsync(dir.Get()) == 0;
}
}  // namespace

bool VaultOpen() {
    for (int i = 0; i < kMountAttempts; ++i) {
        // A failed attempt holds nothing: its owner has nothing to give back.
        if (VaultMount().emplace(BootMount::kBoot).Mounted()) return true;
        VaultMount().reset();
    }
    return false;
}

bool VaultClose() {
    for (int i = 0; i < kMountAttempts; ++i) {
        std::optional<BootMount>& mount = VaultMount();
        // No mount counts as closed, so calling this after a failed VaultOpen is allowed and
        // returns true.
        if (!mount || mount->Unmount() == 0) {
            mount.reset();
            return true;
        }
    }
    return false;
}

// Tries to open the vault with the current key; the authentication tag makes this fail for a vault
// sealed with another key. The decrypted payload is not used and is wiped. False also covers a
// missing, misshapen or unreadable file; UpdateArdoPKIVaultKey then tries the legacy key, and that
// path logs the reason.
bool VaultIsCurrent() {
    Secrets secrets;
    if (!GetSecrets(false, &secrets)) return false;
    UniqueFd fd(open(kVaultFile, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kVaultFileSize)) {
        CloseVault(&fd);
        return false;
    }
    uint8_t sealed[kVaultFileSize];
    if (ReadFull(fd.Get(), sealed, sizeof(sealed)) != static_cast<ssize_t>(sizeof(sealed))) {
        syslog(LOG_ERR, "unable to read the Vault");
        CloseVault(&fd);
        return false;
    }
    Payload payload;
    bool blCurrent = crypto_secretbox_open_easy(payload.data, sealed, sizeof(sealed), secrets.nonce, secrets.key) == 0;
    CloseVault(&fd);
    return blCurrent;
}

// Accepts only a buffer of exactly 496 bytes. Once the file is open, success and failure share one
// exit, which closes it and zeroes the caller's buffer unless the vault was authenticated.
bool VaultLoadLegacy(uint8_t* pPayload, size_t cbPayload) {
    if (!pPayload || cbPayload != kVaultPayloadSize) return false;
    Secrets secrets;
    if (!GetSecrets(true, &secrets)) return false;
    UniqueFd fd(open(kVaultFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
        return false;
    }
    struct stat st;
    bool blOk = false;
    uint8_t sealed[kVaultFileSize];
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
    } else if (st.st_size != static_cast<off_t>(kVaultFileSize)) {
        syslog(LOG_CRIT, "invalid Vault: st_size");
    } else if (ReadFull(fd.Get(), sealed, sizeof(sealed)) != static_cast<ssize_t>(sizeof(sealed))) {
        syslog(LOG_ERR, "unable to read the Vault");
    } else if (crypto_secretbox_open_easy(pPayload, sealed, sizeof(sealed), secrets.nonce, secrets.key) != 0) {
        syslog(LOG_ERR, "fail to decrypt vault");
    } else {
        blOk = true;
    }
    CloseVault(&fd);
    if (!blOk) sodium_memzero(pPayload, cbPayload);
    return blOk;
}

bool VaultFlush(const uint8_t* pPayload, size_t cbPayload) {
    if (!pPayload || cbPayload != kVaultPayloadSize) return false;
    Secrets secrets;
    if (!GetSecrets(false, &secrets)) return false;
    uint8_t sealed[kVaultFileSize];
    if (crypto_secretbox_easy(sealed, pPayload, cbPayload, secrets.nonce, secrets.key) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return false;
    }
    // The new vault is complete and synced before it replaces the old one,
    // so a failure leaves the old vault readable.
    TempVault temp;
    if (!temp.Create()) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
        return false;
    }
    ssize_t n = write(temp.Fd(), sealed, sizeof(sealed));
    // A short write is a failure and is not continued; the destructor of temp then removes the
    // partial file.
    if (n != static_cast<ssize_t>(sizeof(sealed))) {
        syslog(LOG_CRIT, "unable to flush the Vault (write), %s", n < 0 ? strerror(errno) : "short write");
        return false;
    }
    // Must precede the rename: otherwise a power loss could leave the vault's name on a file whose
    // data never reached the disk.
    if (fsync(temp.Fd()) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(errno));
        return false;
    }
    if (temp.Close() != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (close), %s", strerror(errno));
        return false;
    }
    if (rename(temp.Path(), kVaultFile) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (rename), %s", strerror(errno));
        return false;
    }
    temp.Commit();
    // The new vault is already in place here, so a failure is reported although the old one has
    // been replaced.
    if (!SyncVaultDir()) {
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(errno));
        return false;
    }
    return true;
}

// Mounts the boot partition, seals the vault again if needed and unmounts. A run that finds the
// vault current changes nothing in it. A failed VaultClose is only logged and does not alter the
// return value.
int32_t UpdateArdoPKIVaultKey() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // an error.
    if (sodium_init() < 0) return -1;
    if (!VaultOpen()) {
        LOG_E("UpdateArdoPKIVaultKey fail (open)");
        if (!VaultClose()) LOG_E("UpdateArdoPKIVaultKey fail (close)");
        return -1;
    }
    int32_t ret = 0;
    if (VaultIsCurrent()) {
        LOG_E("new vault, skip update");
    } else {
        Payload payload;
        if (!VaultLoadLegacy(payload.data, sizeof(payload.data))) {
            LOG_E("UpdateArdoPKIVaultKey fail (load)");
            ret = -1;
        } else if (!VaultFlush(payload.data, sizeof(payload.data))) {
            LOG_E("UpdateArdoPKIVaultKey fail (flush)");
            ret = -1;
        } else {
            // Reached only after a successful VaultFlush. A package that is not installed has no
            // such file, so a failed unlink is ignored.
            for (const char* szFile : kPackageCopies) (void)unlink(szFile);
        }
    }
    if (!VaultClose()) LOG_E("UpdateArdoPKIVaultKey fail (close)");
    return ret;
}
