// Values of the cluster configuration.
//
// The configuration is the key-value file
// "/usr/ardo/etc/packages/DuoCluster/ha.conf"; values of cacheable items are
// also kept in the cache copy "/tmp/.ha.conf", which is read first.
#pragma once

// Configuration items (the key names are fixed by the cluster library).
enum {
    HA_CONF_HOST0 = 7,   // "host0": the first configured node
    HA_CONF_HOST1 = 8,   // "host1": the second configured node
};

// Copies the value of item (index is reserved for list items and unused by
// the items above) into szValue, cut to cbValue - 1 bytes. 0, or -1 for an
// unknown item, bad arguments or a value found in neither file.
[[nodiscard]] int HAConfGet(int item, int index, char* szValue, int cbValue);
