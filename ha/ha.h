// Whether the cluster service runs on this node and whether this node holds
// the active role.
//
// The answers are kept across processes by marker files in "/tmp" (cleared at
// boot): "/tmp/.ha.running" and "/tmp/.ha.not.running" decide when present;
// the cluster software maintains the first and "/tmp/ha_role_active", and the
// first process that finds the cluster disabled creates the second.
#pragma once

// 1 when the cluster service runs on this node, else 0.
[[nodiscard]] int HAIsRunning();

// 1 when the cluster service runs and this node is the active one, else 0.
[[nodiscard]] int HAIsActive();
