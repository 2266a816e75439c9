// The device key: keys and a nonce that the device derives from its own
// identity, so that nothing secret is stored on it.
//
// Identity:
//  - the serial number, "/proc/sys/kernel/ardo_serial" (trimmed, not empty);
//  - the hardware addresses of the built-in network ports "eth<N>", in order
//    of their names (at least one);
//  - the processor, from the first entry of "/proc/cpuinfo".
// The current key takes the processor's vendor, family and model numbers;
// the legacy key took its model name text. The nonce depends on the serial
// number alone. Each is derived with libsodium's key derivation (BLAKE2b)
// from a master value hashed over the identity, under its own subkey id.
//
// Nothing derived here is stored or logged. Callers wipe what they receive
// (sodium_memzero) when done. libsodium must be initialised.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kDeviceKeySize = 32;
inline constexpr size_t kDeviceNonceSize = 24;

// Each fills its buffer and returns 0, or -1 when the identity cannot be read.
[[nodiscard]] int DeviceKeyCurrent(uint8_t pKey[kDeviceKeySize]);
[[nodiscard]] int DeviceKeyLegacy(uint8_t pKey[kDeviceKeySize]);
[[nodiscard]] int DeviceNonce(uint8_t pNonce[kDeviceNonceSize]);
