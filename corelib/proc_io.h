// Line, read and write calls retried after an interrupting signal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// fgets(3) with up to 3 attempts while it fails with EINTR. NULL with
// ALIBC_ERR_BAD_PARAMETER for a missing buffer or stream or a size below 1.
// The caller's errno is left as it was: judge by the result.
[[nodiscard]] char* ALIBCProcFgets(char* szBuf, int cbBuf, FILE* pStream);

// read(2) / write(2) with up to 3 attempts while they fail with EINTR. -1 with
// ALIBC_ERR_BAD_PARAMETER for a negative descriptor, a missing buffer or a
// length of 0. The caller's errno is left as it was.
[[nodiscard]] ssize_t ALIBCProcRead(int fd, void* pBuf, size_t cbBuf);
[[nodiscard]] ssize_t ALIBCProcWrite(int fd, const void* pBuf, size_t cbBuf);
