// Rewriting single entries and substrings of key-value files.
//
// An existing file is never written in place: the new content goes to a
// temporary file beside it that replaces the original by rename (see
// corelib/file_rewrite.h). The original is opened without following a
// symbolic link, so a link planted under a fixed name (in "/tmp", say) can
// neither redirect the write nor pull another file's content in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "corelib/file_key_value.h"
#include "corelib/file_rewrite.h"
#include "corelib/file_stream.h"
#include "corelib/log.h"

namespace {
constexpr char kUnit[] = "file_set_key_value";
constexpr char kDefaultFormat[] = "%s=%s\n";

// The entry line: szFormat applied to (key, value).
std::string FormatLine(const char* szFormat, const char* szKey, const char* szValue) {
    int n = snprintf(nullptr, 0, szFormat, szKey, szValue);
    if (n <= 0) return {};
    std::string line(static_cast<size_t>(n) + 1, '\0');
    snprintf(line.data(), line.size(), szFormat, szKey, szValue);
    line.resize(static_cast<size_t>(n));
    return line;
}

bool WriteAll(FILE* fp, std::string_view text) {
    return text.empty() || fwrite(text.data(), 1, text.size(), fp) == text.size();
}

// Opens an existing file for a rewrite without following a symbolic link.
UniqueFile OpenOriginal(const char* szFile) {
    int fd = open(szFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "r");
    if (!fp) close(fd);
    return UniqueFile(fp);
}

// Status of the opened original; a directory is not a file to rewrite.
int StatOriginal(FILE* fp, struct stat* pSt) {
    if (fstat(fileno(fp), pSt) != 0) {
        ALIBC_ERR(ALIBC_ERR_STAT);
        return -1;
    }
    if (S_ISDIR(pSt->st_mode)) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    return 0;
}

// A file that did not exist: written directly with the single line.
int CreateWithLine(const char* szFile, std::string_view line) {
    int fd = open(szFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    FILE* fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    bool ok = WriteAll(fp, line) && fflush(fp) == 0 && fsync(fd) == 0;
    if (fclose(fp) != 0) ok = false;
    if (!ok) {
        ALIBC_ERR(ALIBC_ERR_WRITE);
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
        ALIBC_ERR(ALIBC_ERR_FORMAT);
        return 0;
    }
    return 1;
}

int ALIBCFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue, const char* szFormat) {
    if (!szFile || !szKey || !szValue) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char* fmt = szFormat ? szFormat : kDefaultFormat;
    std::string entry = FormatLine(fmt, szKey, szValue);

    UniqueFile in = OpenOriginal(szFile);
    if (!in) return CreateWithLine(szFile, entry);

    struct stat st;
    if (StatOriginal(in.get(), &st) < 0) return -1;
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
            if (!matched) writeOk = writeOk && WriteAll(out, entry);
            matched = true;  // later lines for the key are dropped
            continue;
        }
        writeOk = writeOk && WriteAll(out, line);
    }
    if (reader.Failed()) {
        ALIBC_ERR(reader.OutOfMemory() ? ALIBC_ERR_OUT_OF_MEMORY : ALIBC_ERR_WRITE);
        return -1;
    }
    if (!matched) {
        if (!endsWithNewline) writeOk = writeOk && WriteAll(out, "\n");
        writeOk = writeOk && WriteAll(out, entry);
    }
    if (!writeOk) {
        ALIBC_ERR(ALIBC_ERR_WRITE);
        return -1;
    }
    return rewrite.Commit() < 0 ? -1 : 1;
}

int ALIBCFileReplaceSubStr(const char* szFile, const char* szOld, const char* szNew) {
    if (!szFile || !szOld || !*szOld || !szNew) {
        ALIBC_ERR(ALIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile in = OpenOriginal(szFile);
    if (!in) {
        ALIBC_ERR(ALIBC_ERR_OPEN);
        return -1;
    }
    struct stat st;
    if (StatOriginal(in.get(), &st) < 0) return -1;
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
            writeOk = writeOk && WriteAll(out, line.substr(from, at - from)) && WriteAll(out, newText);
            ++count;
        }
        writeOk = writeOk && WriteAll(out, line.substr(from));
    }
    if (reader.Failed()) {
        ALIBC_ERR(reader.OutOfMemory() ? ALIBC_ERR_OUT_OF_MEMORY : ALIBC_ERR_READ);
        return -1;
    }
    if (count == 0) {
        ALIBC_ERR(ALIBC_ERR_NOT_FOUND);
        return 0;  // the temporary file goes with the rewrite
    }
    if (!writeOk) {
        ALIBC_ERR(ALIBC_ERR_WRITE);
        return -1;
    }
    return rewrite.Commit() < 0 ? -1 : count;
}
