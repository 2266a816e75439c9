// auth/rollback_floor: the lowest patch counter the appliance still
// accepts, "/etc/updater/rollback.floor" (the decimal counter and LF; absent
// means 0). It lives in "/etc", which installing the next root archive keeps,
// and is raised, never lowered, only after an update completed.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char AUTH_FLOOR_DIR[] = "/etc/updater";
inline constexpr char AUTH_FLOOR_FILE[] = "/etc/updater/rollback.floor";

// Reads the floor (0 when absent). False with a reason when the file is
// present but not root's and closed to others, unreadable or malformed.
[[nodiscard]] bool AuthReadRollbackFloor(uint64_t* pFloor, std::string* pReason);

// Raises the floor to counter when it is lower (never lowers it): a
// temporary file beside it, synced, renamed over it, and the directory
// synced; "/etc/updater" is made 0755 root's when missing. False with a
// reason on any failure (the old floor then stays).
[[nodiscard]] bool AuthRaiseRollbackFloor(uint64_t counter, std::string* pReason);
