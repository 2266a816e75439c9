// Key-value configuration files: reading, checking and rewriting single
// entries, and the generic yes test of the system information file.
//
// Syntax shared by every configuration, status and report file:
//  - a line whose first byte is ';' or '#' is a comment (column 0 only);
//  - a line starting with '[' whose last non-blank byte is ']' is a section
//    header;
//  - any other line holding '=' is an entry: the key is the text before the
//    first '=', the value the rest of the line;
//  - keys and values are trimmed of leading and trailing space, tab, newline
//    and carriage return, then of one enclosing pair of double quotes.
// Plain key operations look at every entry line whatever its section.
//
// Every operation records the reason of a failure in the error state
// (corelib/error_log_set.h).
#pragma once

#include <string>
#include <string_view>

// Value of the first entry for szKey, trimmed, copied with its NUL into
// szValue. Returns the copied length including the NUL, 0 when no line gives
// a value (ALIBC_ERR_NOT_FOUND), -1 on failure (ALIBC_ERR_BUFFER_TOO_SMALL
// leaves szValue unchanged). With szValue null and cbValue 0 nothing is
// copied and the needed length is returned. flags must be 0.
[[nodiscard]] int ALIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szValue, int cbValue,
                                       int flags);

// 1 when the value of szKey equals szExpected ignoring ASCII case, 0 when it
// differs or cannot be read (missing file included), blDefault when the file
// has no entry for the key.
[[nodiscard]] int ALIBCFileCheckKeyValue(const char* szFile, const char* szKey, const char* szExpected,
                                         int blDefault);

// Makes szFile hold exactly one entry line for szKey, written as szFormat
// applied to (key, value); szFormat null means "%s=%s\n". A missing file is
// created; an existing one is rewritten through a temporary file beside it.
// A symbolic link in place of the file is refused (ALIBC_ERR_OPEN) and left
// as it is. Returns 1 on success, -1 on failure.
[[nodiscard]] int ALIBCFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue,
                                       const char* szFormat);

// Replaces every occurrence of szOld by szNew, line by line, left to right
// without rescanning. Returns the number of replacements, 0 when szOld does
// not occur (ALIBC_ERR_NOT_FOUND; the file is not touched), -1 on failure.
[[nodiscard]] int ALIBCFileReplaceSubStr(const char* szFile, const char* szOld, const char* szNew);

// 1 when szFormat (or none) can write an entry line: "%s", then "=", then
// "%s", then a newline, in that order. Else 0 with ALIBC_ERR_FORMAT.
[[nodiscard]] int ALIBCFileCheckFormat(const char* szFormat);

// 1 when szLine is an entry line whose trimmed key equals szKey, else 0.
// Comment lines never match.
[[nodiscard]] int ALIBCFileLineKeyMatch(const char* szLine, const char* szKey);

// Yes test of a key of "/etc.defaults/ardoinfo.conf": 1 only when its value
// is "yes" in any letter case, else 0. A missing file or key, an unreadable
// or longer value answers no. Nothing is cached.
[[nodiscard]] int ALIBCConfIsYes(const char* szKey);

// Trimming of keys and values as described above, for the readers of other
// units (section reads).
std::string_view ALIBCKeyValueTrim(std::string_view text);
