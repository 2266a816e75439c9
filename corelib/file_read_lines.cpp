/*
 * Feeds a text file to the caller's list in fgets pieces, newline included, and leaves the pieces
 * already pushed there when a later step fails.
 */
#include <cstdio>

#include "corelib/file_stream.h"
#include "corelib/file_util.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_read_lines";

// Lines longer than this less one arrive in pieces.
constexpr int kLineBuffer = 1024;
}  // namespace

int ALIBCFileReadLines(const char* szFile, SzList** ppList) {
    if (!szFile || !ppList || !*ppList) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp(fopen(szFile, "re"));
    if (!fp) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    char szLine[kLineBuffer];
    while (fgets(szLine, sizeof szLine, fp.get())) {
        if (ALIBCSzListPush(ppList, szLine) < 0) return -1;
    }
    // fgets returns null both at the end and on a read error; only ferror tells them apart.
    if (ferror(fp.get())) {
        ALIBC_ERR(ALIBC_ERR_READ);
        return -1;
    }
    return 0;
}
