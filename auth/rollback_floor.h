// auth/rollback_floor: the lowest patch counter the appliance still
// accepts. Two files of the same format (the decimal counter and LF):
//  - the stored floor "/etc/updater/rollback.floor", raised, never lowered,
//    after an update completed; "/etc" keeps it across root archives, but a
//    reset of the configuration or a damaged file can lose it;
//  - the shipped minimum "/etc.defaults/updater/rollback.minimum", which
//    the installed system ships beside its trust store (a root archive
//    carries it, like the store).
// With a trust store the floor is the higher of the two; a stored floor
// that is absent, unreadable or malformed counts as the shipped minimum,
// never as 0, and a shipped minimum that is absent, unsafe or malformed
// refuses every patch. Only the full update raises the floor, under the
// floor lock, which it holds from its authentication to its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/unique_fd.h"

inline constexpr char AUTH_FLOOR_DIR[] = "/etc/updater";
inline constexpr char AUTH_FLOOR_FILE[] = "/etc/updater/rollback.floor";
inline constexpr char AUTH_FLOOR_MINIMUM_DIR[] = "/etc.defaults/updater";
inline constexpr char AUTH_FLOOR_MINIMUM_FILE[] = "/etc.defaults/updater/rollback.minimum";
// The floor lock: a file of root's in "/run", which a boot empties.
inline constexpr char AUTH_FLOOR_LOCK_DIR[] = "/run";
inline constexpr char AUTH_FLOOR_LOCK_FILE[] = "/run/updater-floor.lock";
// The largest floor file read.
inline constexpr size_t AUTH_FLOOR_MAX_BYTES = 32;

// A floor file's text: the decimal counter (no leading zero, at most
// 2^63-1) and LF; nothing otherwise.
[[nodiscard]] std::optional<uint64_t> AuthParseFloor(std::string_view text);

struct AUTH_FLOOR {
    uint64_t minimum = 0;     // the shipped minimum
    uint64_t effective = 0;   // the higher of the minimum and the stored floor
    std::string damaged;      // why a present stored floor did not count, else empty
};

// Reads both floors (with a trust store: without one there is no floor).
// False with a reason when the shipped minimum is absent, unreadable, not
// a regular file of root's closed to group and others (in such a directory
// chain) or malformed, and when a stored floor is present but not to be
// trusted in the same way: such a floor is refused, not replaced.
[[nodiscard]] bool AuthReadFloor(AUTH_FLOOR* pFloor, std::string* pReason);

// Raises the stored floor to counter unless it already holds a counter at
// least as high (never lowers it; an unreadable or malformed one is
// replaced): a temporary file beside it, synced, renamed over it, and the
// directory synced; "/etc/updater" is made 0755 root's when missing. False
// with a reason on any failure (the old floor then stays). The caller holds
// the floor lock.
[[nodiscard]] bool AuthRaiseRollbackFloor(uint64_t counter, std::string* pReason);

// Takes the floor lock: an exclusive flock(2) on AUTH_FLOOR_LOCK_FILE,
// created mode 0600 in a directory chain of root's closed to others, and
// used only when it is a regular file of root's closed to others. With
// blWait it waits while another run holds it; without, that is a failure
// with *pBusy set. The lock is held while the returned descriptor is open
// (close on exec: no child keeps it); an invalid one with a reason when it
// cannot be had.
[[nodiscard]] UniqueFd AuthLockFloor(bool blWait, bool* pBusy, std::string* pReason);
