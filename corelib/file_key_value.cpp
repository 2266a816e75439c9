// Key-value files: reading single entries and key sets, writing entries.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/file_key_value.h"
#include "corelib/file_rewrite.h"
#include "corelib/file_section.h"
#include "corelib/fd_io.h"
#include "corelib/file_stream.h"
#include "corelib/log.h"
#include "corelib/unique_fd.h"

namespace {
// The log unit of each operation, as its log lines and error records name it.
constexpr char kUnitFileGetKeyValue[] = "file_get_key_value";
constexpr char kUnitFileGetKeys[] = "file_get_keys";
constexpr char kUnitFileSetKeyValue[] = "file_set_key_value";
constexpr char kUnitFileSetPair[] = "file_set_pair";
}  // namespace

// Reading and checking single entries of key-value files.

namespace {
// Buffer of the value compared by ALIBCFileCheckKeyValue.
constexpr int kCheckValueSize = 512;

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsComment(std::string_view line) { return !line.empty() && (line[0] == ';' || line[0] == '#'); }
}  // namespace

std::string_view ALIBCKeyValueTrim(std::string_view text) {
    while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

int ALIBCFileLineKeyMatch(const char* szLine, const char* szKey) {
    if (!szLine || !szKey) {
        ALIBC_ERR_IN(kUnitFileGetKeyValue, ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    std::string_view line(szLine);
    if (IsComment(line)) return 0;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return 0;
    return ALIBCKeyValueTrim(line.substr(0, eq)) == std::string_view(szKey) ? 1 : 0;
}

int ALIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szValue, int cbValue, int flags) {
    if (!szFile || !szKey || flags < 0 || (!szValue && cbValue != 0)) {
        ALIBC_ERR_IN(kUnitFileGetKeyValue, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp = OpenForReading(szFile, ALIBC_ERR_OPEN, kUnitFileGetKeyValue);
    if (!fp) return -1;
    LineReader reader(fp.get());
    std::string_view line;
    while (reader.Next(&line)) {
        line = CLineView(line);
        if (!ALIBCFileLineKeyMatch(line.data(), szKey)) continue;

        std::string_view raw = line.substr(line.find('=') + 1);
        if (size_t nl = raw.find('\n'); nl != std::string_view::npos) raw = raw.substr(0, nl);
        if (raw.empty()) break;  // "key=" ends the search without a value

        std::string_view value = ALIBCKeyValueTrim(raw);
        int needed = static_cast<int>(value.size()) + 1;
        if (!szValue && cbValue == 0) return needed;
        if (needed > cbValue) {
            ALIBC_ERR_IN(kUnitFileGetKeyValue, ALIBC_ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        memcpy(szValue, value.data(), value.size());
        szValue[value.size()] = '\0';
        return needed;
    }
    if (reader.OutOfMemory()) {
        ALIBC_ERR_IN(kUnitFileGetKeyValue, ALIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (ferror(fp.get())) {
        ALIBC_ERR_IN(kUnitFileGetKeyValue, ALIBC_ERR_READ);
        return -1;
    }
    ALIBC_ERR_IN(kUnitFileGetKeyValue, ALIBC_ERR_NOT_FOUND);
    return 0;
}

int ALIBCFileCheckKeyValue(const char* szFile, const char* szKey, const char* szExpected, int blDefault) {
    if (!szFile || !szKey || !szExpected) {
        ALIBC_ERR_IN(kUnitFileGetKeyValue, ALIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    char szValue[kCheckValueSize];
    int ret = ALIBCFileGetKeyValue(szFile, szKey, szValue, sizeof(szValue), 0);
    if (ret < 0) {
        LOG_D_IN(kUnitFileGetKeyValue, "ALIBCFileGetKeyValue(%s) failed " ALIBC_ERR_FMT, szKey, ALIBC_ERR_ARGS);
        return 0;
    }
    if (ret == 0) return blDefault;
    return strcasecmp(szValue, szExpected) == 0 ? 1 : 0;
}

int ALIBCFileGetKeys(const char* szFile, const SzList* pWanted, SzHash** ppHash, const char* szSep) {
    if (!szFile || !ppHash || !*ppHash || !szSep) {
        ALIBC_ERR_IN(kUnitFileGetKeys, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp = OpenForReading(szFile, ALIBC_ERR_OPEN, kUnitFileGetKeys);
    if (!fp) return -1;

    // The keys still to find; a found key leaves the list, so that its first
    // occurrence wins.
    UniqueSzList pending;
    if (pWanted) {
        SzList* pList = ALIBCSzListAlloc(0);
        if (!pList) return -1;
        if (!ALIBCSzListOr(&pList, pWanted, 0)) {
            LOG_E_IN(kUnitFileGetKeys, "ALIBCSzListOr() failed!! ardoerr=[0x%04X]", ALIBCErrGet());
            ALIBCSzListFree(pList);
            return -1;
        }
        if (pList->nItem > 0) {
            pending.reset(pList);
        } else {
            ALIBCSzListFree(pList);
        }
    }

    LineReader reader(fp.get());
    std::string_view raw;
    std::string key;
    std::string value;
    while (reader.Next(&raw)) {
        std::string_view line = CLineView(raw);
        if (!line.empty() && (line.front() == ';' || line.front() == '#')) continue;
        size_t start = line.find_first_not_of(szSep);
        if (start == std::string_view::npos) continue;
        size_t sep = line.find_first_of(szSep, start);
        if (sep == std::string_view::npos) continue;
        key.assign(ALIBCKeyValueTrim(line.substr(start, sep - start)));
        if (key.empty()) continue;
        int wantedAt = -1;
        if (pending) {
            wantedAt = ALIBCSzListFind(pending.get(), key.c_str());
            if (wantedAt < 0) continue;
        }
        value.assign(ALIBCKeyValueTrim(line.substr(sep + 1)));
        if (ALIBCSzHashSetValue(ppHash, key.c_str(), value.c_str()) < 0) {
            ALIBC_ERR_IN(kUnitFileGetKeys, ALIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (pending) {
            (void)ALIBCSzListRemove(pending.get(), wantedAt);
            if (pending->nItem == 0) break;
        }
    }
    if (reader.OutOfMemory()) {
        ALIBC_ERR_IN(kUnitFileGetKeys, ALIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (ferror(fp.get())) {
        ALIBC_ERR_IN(kUnitFileGetKeys, ALIBC_ERR_READ);
        return -1;
    }
    return (*ppHash)->nEntry;
}

// Rewriting single entries and substrings of key-value files.
//
// An existing file is never written in place: the new content goes to a
// temporary file beside it that replaces the original by rename (see
// corelib/file_rewrite.h). The original is opened without following a
// symbolic link, so a link planted under a fixed name (in "/tmp", say) can
// neither redirect the write nor pull another file's content in.

namespace {
constexpr char kDefaultFormat[] = "%s=%s\n";
constexpr mode_t kNewFileMode = 0644;

// The entry line: szFormat applied to (key, value). The entry format is the
// caller's by contract (ALIBCFileCheckFormat tells a usable one), so this is
// the one place that hands a format that is not a literal to printf.
std::string FormatLine(const char* szFormat, const char* szKey, const char* szValue) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(nullptr, 0, szFormat, szKey, szValue);
    if (n <= 0) return {};
    std::string line(static_cast<size_t>(n) + 1, '\0');
    snprintf(line.data(), line.size(), szFormat, szKey, szValue);
#pragma GCC diagnostic pop
    line.resize(static_cast<size_t>(n));
    return line;
}

bool PutAll(FILE* fp, std::string_view text) {
    return text.empty() || fwrite(text.data(), 1, text.size(), fp) == text.size();
}

// A file that did not exist: created (never over anything that stands
// there) with a fixed mode whatever the umask, and written with the line.
int CreateWithLine(const char* szFile, std::string_view line) {
    UniqueFd fd(open(szFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode));
    if (!fd) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, ALIBC_ERR_OPEN);
        return -1;
    }
    bool ok = fchmod(fd.Get(), kNewFileMode) == 0 && WriteAll(fd.Get(), line) == 0 && fsync(fd.Get()) == 0;
    if (close(fd.Release()) != 0) ok = false;
    if (!ok) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, ALIBC_ERR_WRITE);
        return -1;
    }
    return 1;
}
}  // namespace

int ALIBCFileCheckFormat(const char* szFormat) {
    if (!szFormat) return 1;
    std::string_view fmt(szFormat);
    size_t pos = fmt.find("%s");
    if (pos != std::string_view::npos) pos = fmt.find('=', pos + 2);
    if (pos != std::string_view::npos) pos = fmt.find("%s", pos + 1);
    if (pos != std::string_view::npos) pos = fmt.find('\n', pos + 2);
    if (pos == std::string_view::npos) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, ALIBC_ERR_FORMAT);
        return 0;
    }
    return 1;
}

int ALIBCFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue, const char* szFormat) {
    if (!szFile || !szKey || !szValue) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char* fmt = szFormat ? szFormat : kDefaultFormat;
    std::string entry = FormatLine(fmt, szKey, szValue);

    // Only a regular file is rewritten, never through a link and never
    // waiting on a FIFO; whatever else stands at the name makes the create
    // fail as well.
    struct stat st;
    UniqueFile in = OpenRegularFile(szFile, &st);
    if (!in) return CreateWithLine(szFile, entry);
    FileRewrite rewrite;
    if (rewrite.Begin(szFile, &st) < 0) return -1;
    FILE* out = rewrite.Stream();

    LineReader reader(in.get());
    std::string_view line;
    bool matched = false;
    bool endsWithNewline = true;  // an empty file needs no separator
    bool writeOk = true;
    while (reader.Next(&line)) {
        endsWithNewline = line.back() == '\n';
        if (ALIBCFileLineKeyMatch(line.data(), szKey)) {
            if (!matched) writeOk = writeOk && PutAll(out, entry);
            matched = true;  // later lines for the key are dropped
            continue;
        }
        writeOk = writeOk && PutAll(out, line);
    }
    if (reader.Failed()) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, reader.OutOfMemory() ? ALIBC_ERR_OUT_OF_MEMORY : ALIBC_ERR_WRITE);
        return -1;
    }
    if (!matched) {
        if (!endsWithNewline) writeOk = writeOk && PutAll(out, "\n");
        writeOk = writeOk && PutAll(out, entry);
    }
    if (!writeOk) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, ALIBC_ERR_WRITE);
        return -1;
    }
    return rewrite.Commit() < 0 ? -1 : 1;
}

int ALIBCFileReplaceSubStr(const char* szFile, const char* szOld, const char* szNew) {
    if (!szFile || !szOld || !*szOld || !szNew) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    struct stat st;
    UniqueFile in = OpenRegularFile(szFile, &st);
    if (!in) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, ALIBC_ERR_OPEN);
        return -1;
    }
    FileRewrite rewrite;
    if (rewrite.Begin(szFile, &st) < 0) return -1;
    FILE* out = rewrite.Stream();

    const std::string_view oldText(szOld), newText(szNew);
    LineReader reader(in.get());
    std::string_view line;
    int count = 0;
    bool writeOk = true;
    while (reader.Next(&line)) {
        size_t from = 0;
        for (size_t at; (at = line.find(oldText, from)) != std::string_view::npos; from = at + oldText.size()) {
            writeOk = writeOk && PutAll(out, line.substr(from, at - from)) && PutAll(out, newText);
            ++count;
        }
        writeOk = writeOk && PutAll(out, line.substr(from));
    }
    if (reader.Failed()) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, reader.OutOfMemory() ? ALIBC_ERR_OUT_OF_MEMORY : ALIBC_ERR_READ);
        return -1;
    }
    if (count == 0) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, ALIBC_ERR_NOT_FOUND);
        return 0;  // the temporary file goes with the rewrite
    }
    if (!writeOk) {
        ALIBC_ERR_IN(kUnitFileSetKeyValue, ALIBC_ERR_WRITE);
        return -1;
    }
    return rewrite.Commit() < 0 ? -1 : count;
}

int ALIBCFileHash2File(FILE* fp, const char* szSection, const SzHash* pHash, const char* szFormat) {
    if (!fp) {
        ALIBC_ERR_IN(kUnitFileSetPair, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (szSection && fprintf(fp, "[%s]\n", szSection) < 0) {
        ALIBC_ERR_IN(kUnitFileSetPair, ALIBC_ERR_WRITE);
        return -1;
    }
    if (!pHash) return 0;
    const char* fmt = szFormat ? szFormat : kDefaultFormat;
    for (int i = 0; i < pHash->nSlot; ++i) {
        const SzHashSlot& slot = pHash->Slots()[i];
        if (!slot.szKey) continue;
        std::string line = FormatLine(fmt, slot.szKey, slot.szValue);
        if (!line.empty() && fputs(line.c_str(), fp) < 0) {
            ALIBC_ERR_IN(kUnitFileSetPair, ALIBC_ERR_WRITE);
            return -1;
        }
    }
    return 0;
}

int ALIBCFileSetPair(const char* szFile, const SzHash* pHash, const char* szFormat) {
    if (!szFile || !pHash) {
        ALIBC_ERR_IN(kUnitFileSetPair, ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The whole file is replaced by rename, never truncated in place: a crash
    // or a full disk leaves either the old or the new content.
    struct stat st;
    bool exists = lstat(szFile, &st) == 0;
    if (!exists && errno != ENOENT) {
        ALIBC_ERR_IN(kUnitFileSetPair, ALIBC_ERR_STAT);
        return -1;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        ALIBC_ERR_IN(kUnitFileSetPair, ALIBC_ERR_OPEN);
        return -1;
    }
    FileRewrite rewrite;
    if (rewrite.Begin(szFile, exists ? &st : nullptr) < 0) return -1;
    if (ALIBCFileHash2File(rewrite.Stream(), nullptr, pHash, szFormat) < 0) return -1;
    return rewrite.Commit();
}
