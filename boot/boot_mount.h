// The owner of a mount of the boot or the factory partition at
// "/tmp/bootmnt" under the boot lock (boot/boot_lock.h): the partition is
// mounted when the owner is made and unmounted, with the lock given back,
// when it goes, on every way out of its scope.
#pragma once

class BootMount {
public:
    enum Partition { kBoot, kFactory };

    // Mounts the partition; Mounted() says whether it worked. A failed
    // mount has already given the lock back.
    explicit BootMount(Partition partition);
    ~BootMount() { (void)Unmount(); }
    BootMount(const BootMount&) = delete;
    BootMount& operator=(const BootMount&) = delete;

    bool Mounted() const { return mounted_; }

    // Reads the partition back from the device, not from the cache of this
    // mount: unmounts, pauses 5 s and mounts again. false when the second
    // mount failed (nothing is held then).
    bool Remount();

    // Unmounts now (nothing when not mounted) and gives the lock back. The
    // unmount's result: 0.
    int Unmount();

private:
    bool Mount();

    Partition partition_;
    bool mounted_ = false;
};
