// The volume table: the rows kept are those a plain reading of the table
// finds (six blank-separated fields and a known location), newest line
// first, with the filter's answers obeyed.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "storage/volume_tab.h"

namespace {

// Feeds one fuzzed table text to ARDOVolumeTableEnum and checks the returned list against a
// second, simpler parser. The first input bytes choose the filter's answers and whether the filter
// is passed; the rest becomes the text, which is written to the table file before the call.
// RefRows then parses the same text, and the test replays the answers over its rows to work out
// the expected list. Replay and FilterRow must agree on how answers map to rows, since both index
// the same vector. Row holds one expected entry.
struct Row {
    std::string dev, mount;
    int status, task, location, cnr;
};

// Rows come back in file order. Runs of blanks and tabs separate fields, so leading or doubled
// blanks add no empty field. Device and mount are cut to 127 characters, and unknown words in
// fields 3, 4 and 6 fall back to normal, none and other; only an unknown location rejects the
// line.
std::vector<Row> RefRows(const std::string& text) {
    std::vector<Row> rows;
    fuzz::ForEachLine(text, [&](std::string_view line) {
        std::vector<std::string> f;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) f.emplace_back(line.substr(start, i - start));
        }
        if (f.size() != 6) return;
        int loc = f[4] == "loc-internal" ? ARDO_VOL_LOC_INTERNAL
                  : f[4] == "loc-usb"    ? ARDO_VOL_LOC_USB
                  : f[4] == "loc-esata"  ? ARDO_VOL_LOC_ESATA
                  : f[4] == "loc-eunit"  ? ARDO_VOL_LOC_EUNIT
                                         : -1;
        if (loc < 0) return;
        rows.push_back(Row{f[0].substr(0, 127), f[1].substr(0, 127),
                           f[2] == "crashed" ? ARDO_VOL_STATUS_CRASHED
                           : f[2] == "not_support" ? ARDO_VOL_STATUS_NOT_SUPPORT
                                                   : ARDO_VOL_STATUS_NORMAL,
                           f[3] == "building" ? ARDO_VOL_TASK_BUILDING : ARDO_VOL_TASK_NONE, loc,
                           f[5] == "cnr-cross"      ? ARDO_VOL_CNR_CROSS
                           : f[5] == "cnr-internal" ? ARDO_VOL_CNR_INTERNAL
                           : f[5] == "cnr-eunit"    ? ARDO_VOL_CNR_EUNIT
                                                    : ARDO_VOL_CNR_OTHER});
    });
    return rows;
}

const char* const kParts[] = {"/dev/md2", "/volume1", "normal", "crashed", "not_support", "none", "building",
                              "loc-internal", "loc-usb", "loc-esata", "loc-eunit", "loc-x", "cnr-cross",
                              "cnr-internal", "cnr-eunit", "cnr-y", " ", "\t", "\n", "  "};

struct Filter {
    std::vector<int> answers;   // by the row's place among the parsed rows
    size_t seen = 0;
};

// Takes the answer by call order and ignores the row itself, so it relies on one call per parsed
// row. Calls past the end of the list keep their row: with two answers, the third call returns
// ARDO_VOL_TAB_KEEP.
int FilterRow(const VOL_TAB_ROW*, void* pUser) {
    auto* f = static_cast<Filter*>(pUser);
    size_t i = f->seen++;
    return i < f->answers.size() ? f->answers[i] : ARDO_VOL_TAB_KEEP;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateFixedPaths();
    // An existing directory also ends in Die, because mkdir then fails with EEXIST.
    if (mkdir("/run/ardostorage", 0755) != 0) fuzz::Die("/run/ardostorage");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Filter filter;
    for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) filter.answers.push_back(in.ConsumeIntegralInRange(0, 3));
    const bool useFilter = in.ConsumeBool();
    std::string text;
    if (in.ConsumeBool()) {
        text = in.ConsumeRemainingBytesAsString();
    } else {
        // Mixes known words with random strings, each followed by a blank or a newline, so that
        // complete six-field lines turn up often. Every round consumes input through ConsumeBool,
        // which ends the loop.
        while (in.remaining_bytes() > 0) {
            text += in.ConsumeBool() ? kParts[in.ConsumeIntegralInRange<size_t>(0, std::size(kParts) - 1)]
                                     : in.ConsumeRandomLengthString(200);
            text += in.ConsumeBool() ? " " : "\n";
        }
    }
    fuzz::WriteFile("/run/ardostorage/volumetab", text);

    VOL_TAB_ROW* rows = nullptr;
    int ret = ARDOVolumeTableEnum(&rows, useFilter ? FilterRow : nullptr, &filter);
    std::vector<const VOL_TAB_ROW*> got;
    for (const VOL_TAB_ROW* r = rows; r; r = r->pNext) got.push_back(r);

    // Texts with NUL, carriage return, vertical tab or form feed still go through the call, but
    // their result is not compared: RefRows treats only blank and tab as separators.
    if (text.find('\0') == std::string::npos && text.find_first_of("\r\v\f") == std::string::npos) {
        std::vector<Row> all = RefRows(text);
        std::vector<Row> kept;
        bool aborted = false;
        // The index counts parsed rows, dropped ones included, just as Filter::seen does. For four
        // rows answered keep, drop, stop, the rows kept are 0 and 2: stop keeps its own row and
        // ends the walk.
        for (size_t i = 0; i < all.size(); ++i) {
            int answer = useFilter && i < filter.answers.size() ? filter.answers[i] : ARDO_VOL_TAB_KEEP;
            if (answer == ARDO_VOL_TAB_ABORT) {
                aborted = true;
                break;
            }
            if (answer == ARDO_VOL_TAB_DROP) continue;
            kept.push_back(all[i]);
            if (answer == ARDO_VOL_TAB_STOP) break;
        }
        if (aborted) {
            FUZZ_CHECK(ret == -1);
        } else {
            FUZZ_CHECK(ret == 0 && got.size() == kept.size());
            for (size_t i = 0; i < kept.size(); ++i) {
                // The kept rows are in file order and the list is newest first, so with three
                // kept, got[0] is compared with kept[2].
                const Row& want = kept[kept.size() - 1 - i];
                const VOL_TAB_ROW* r = got[i];
                FUZZ_CHECK(want.dev == r->szDevPath && want.mount == r->szMountPoint && want.status == r->status &&
                           want.task == r->task && want.location == r->location && want.cnr == r->containerType);
            }
        }
    }
    // Comes after the comparison because got points into this list.
    if (ret == 0) ARDOVolumeTableFree(rows);
    return 0;
}
