// Picking lines out of a patch's checksum file into a working file in
// "/tmp", without a shell and without following a planted link. Matching
// lines are written with their newline (one is added to a last line that
// lacks it).
//
// The boot media's lines are picked as "grep -i PATTERN FILE" picks them:
// the pattern is a POSIX basic regular expression, letter case is ignored,
// and a line matches when the expression matches anywhere in it. The
// recovery copy takes each file's own lines only, by the name field.
#pragma once

// Exit statuses in the manner of grep.
enum {
    UPDT_GREP_MATCHED = 0,    // at least one line matched
    UPDT_GREP_NO_MATCH = 1,   // no line matched
    UPDT_GREP_ERROR = 2,      // bad pattern, unreadable file or failed write
};

// Creates szPath afresh for writing and returns its descriptor (close on
// exec), or -1. Whatever has the name now (a file, a planted symbolic link)
// is removed first, and the new file is created exclusively, so that the
// descriptor never refers to anything but a new file of this process.
[[nodiscard]] int UPDTCreateWorkFile(const char* szPath);

// Appends to fdOut every line of szFile that szPattern matches, ignoring
// case. Returns one of the statuses above.
[[nodiscard]] int UPDTGrepLines(const char* szPattern, const char* szFile, int fdOut);

// Appends to fdOut every data line of the checksum file szFile whose name
// (the third field) is exactly szName, or a path under it ("szName/...",
// the files of a directory); never the trailer. A substring would also take
// the lines of other files ("updater" those of "updater_manutil"), which a
// copy without those files then fails on. Returns one of the statuses above.
[[nodiscard]] int UPDTPickFileLines(const char* szName, const char* szFile, int fdOut);
