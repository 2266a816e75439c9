// The pre-update hooks: cluster preparation, the KPTI setting carried to the
// partner node, and the package PKI vault re-seal. Each hook returns 0 on
// success (or when it has nothing to do) and -1 on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Cluster hooks. On the active node of a healthy cluster they patch a fresh
// copy of the installed message handler ("/tmp/ha/handle_ais.sh"), send it
// to the partner with rsync and tell the partner about the upgrade. Each
// works only on its own layout: the package layout
// ("/var/packages/DuoCluster/INFO" exists) or the built-in legacy layout.
[[nodiscard]] int32_t HAPreHookLegacy();
[[nodiscard]] int32_t HAPreHookPackage();
// Restores the saved copy of the partner's disk information; always 0.
int32_t HARestoreRemoteDiskInfo();

// Reads the local KPTI setting through the web API and has the partner node
// apply it. 0 when done or not needed, -1 on failure.
[[nodiscard]] int32_t KptiSyncHook();
// Asks the partner to apply the setting and waits for its answer. 1 when the
// partner confirmed it, else 0.
[[nodiscard]] int KptiSendToRemote(bool blEnable);
// The local setting in the web API's answer: 1 or 0, or -1 when the
// answer is no JSON object with a boolean "data"."enable_spectre_meltdown_mitigation".
[[nodiscard]] int KptiParseLocalSetting(const char* szAnswer);
// True when the partner's answer is a JSON object whose "success" is true.
[[nodiscard]] bool KptiAnswerSucceeded(const char* szAnswer);
// Reads pStream to its end into a new NUL-terminated heap text stored in
// *ppszOut (which must be null on entry; the caller frees it). Returns the
// text's size including the NUL, or 0 on failure (nothing stored).
[[nodiscard]] size_t ReadStreamAll(FILE* pStream, char** ppszOut);

// Re-seals the PKI vault on the boot partition with the current device key
// when it is still sealed with the legacy one, then removes the packages'
// private copies of the PKI library. 0 (re-sealed or already current) or -1.
[[nodiscard]] int32_t UpdateArdoPKIVaultKey();

// Size of the vault file and of its payload.
inline constexpr size_t kVaultFileSize = 512;
inline constexpr size_t kVaultPayloadSize = 496;

// Mounts the boot partition at "/tmp/bootmnt" (up to 5 attempts).
[[nodiscard]] bool VaultOpen();
// Unmounts it again (up to 5 attempts).
[[nodiscard]] bool VaultClose();
// True when the vault file opens with the current key.
[[nodiscard]] bool VaultIsCurrent();
// Opens the vault with the legacy key into pPayload; cbPayload must be 496.
[[nodiscard]] bool VaultLoadLegacy(uint8_t* pPayload, size_t cbPayload);
// Seals the 496-byte payload with the current key and replaces the vault
// file with it; a failure leaves the old vault as it was.
[[nodiscard]] bool VaultFlush(const uint8_t* pPayload, size_t cbPayload);
