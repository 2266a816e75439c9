/*
 * Writes a hash as key-value text, either to a stream the caller holds or as the whole content of
 * a file. The file variant sends the same stream writer's output to a FileRewrite, and the target
 * changes only at Commit, so every error return before it abandons the new content.
 */
#include <sys/stat.h>

#include <cerrno>

#include "corelib/file_rewrite.h"
#include "corelib/file_section.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_set_pair";
constexpr char kDefaultFormat[] = "%s=%s\n";
}  // namespace

int ALIBCFileHash2File(FILE* fp, const char* szSection, const SzHash* pHash, const char* szFormat) {
    if (!fp) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (szSection && fprintf(fp, "[%s]\n", szSection) < 0) {
        ALIBC_ERR(ALIBC_ERR_WRITE);
        return -1;
    }
    if (!pHash) return 0;
    const char* fmt = szFormat ? szFormat : kDefaultFormat;
    for (int i = 0; i < pHash->nSlot; ++i) {
        const SzHashSlot& slot = pHash->Slots()[i];
        // Empty slots are skipped, so entries come out in slot order, not in the order they were
        // set.
        if (!slot.szKey) continue;
        if (fprintf(fp, fmt, slot.szKey, slot.szValue) < 0) {
            ALIBC_ERR(ALIBC_ERR_WRITE);
            return -1;
        }
    }
    return 0;
}

int ALIBCFileSetPair(const char* szFile, const SzHash* pHash, const char* szFormat) {
    if (!szFile || !pHash) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The whole file is replaced by rename, never truncated in place: a crash
    // or a full disk leaves either the old or the new content.
    struct stat st;
    // lstat does not follow a symbolic link, so a link fails the S_ISREG test below. ENOENT is the
    // one failure let through, because the file is then created.
    bool exists = lstat(szFile, &st) == 0;
    if (!exists && errno != ENOENT) {
        ALIBC_ERR(ALIBC_ERR_STAT);
        return -1;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    FileRewrite rewrite;
    if (rewrite.Begin(szFile, exists ? &st : nullptr) < 0) return -1;
    if (ALIBCFileHash2File(rewrite.Stream(), nullptr, pHash, szFormat) < 0) return -1;
    return rewrite.Commit();
}
