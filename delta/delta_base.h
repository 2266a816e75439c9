// delta/delta_base: the installed files a delta refers to. They are opened
// below a root directory (the installed system's root partition, or a
// directory of the maker's), never through a link and never on another
// file system, and must be regular files; the check compares each with the
// size and BLAKE2b-256 the delta states, on several threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "corelib/unique_fd.h"
#include "delta/delta_apply.h"
#include "delta/delta_format.h"

class DeltaBaseDir : public DeltaBaseSource {
public:
    // root: an open directory, kept for the object's life.
    explicit DeltaBaseDir(UniqueFd root);
    // Closes what this thread still holds open below the root (a file
    // system cannot be unmounted under an open directory).
    ~DeltaBaseDir() override;
    // The directory at path (followed as given: the caller's own path).
    // false with a reason when it cannot be opened.
    [[nodiscard]] static bool OpenPath(const std::string& path, UniqueFd* pRoot, std::string* pReason);

    // path below the root, walked one component at a time with O_NOFOLLOW:
    // "is missing", "is a link", "is not a regular file", "lies on another
    // file system", ... otherwise.
    UniqueFd Open(const DELTA_BASE_FILE& file, std::string* pReason) override;

private:
    UniqueFd root_;
    dev_t dev_ = 0;
    uint64_t id_;   // tells this root from others in a thread's cache
    DeltaBaseDir(const DeltaBaseDir&) = delete;
    DeltaBaseDir& operator=(const DeltaBaseDir&) = delete;
};

struct DELTA_BASE_CHECK {
    bool ok = false;
    size_t index = 0;      // the first base file (in table order) that differs
    std::string reason;    // names it and says how
};

// Checks every base file of header against source, with threads threads
// (at least 1). The answer is the same whatever their number.
[[nodiscard]] DELTA_BASE_CHECK DeltaCheckBase(const DELTA_HEADER& header, DeltaBaseSource& source, unsigned threads);
