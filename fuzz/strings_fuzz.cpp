// The strings file and the report templates: a text is the key's value as
// the key-value reading gives it (or nothing), the fill replaces exactly the
// "%s" and "%%" marks and never reads the text as a printf format, and the
// report reads back what was written.
#include <fuzzer/FuzzedDataProvider.h>

#include "corelib/file_key_value.h"
#include "fuzz/fuzz_support.h"
#include "updater/precheck/report.h"

namespace {

std::string RefFill(const std::string& tmpl, const std::vector<std::string>& values, size_t maxChars) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
            if (next < values.size()) out += values[next++];
            ++i;
        } else if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    return out.substr(0, maxChars);
}

std::string Report(const char* key) {
    char sz[UPDT_LONG_TEXT_SIZE * 4];
    return ALIBCFileGetKeyValue(UPDT_REPORT_FILE, key, sz, sizeof sz, 0) > 0 ? std::string(sz) : std::string("<none>");
}

// A value a key-value line gives back unchanged.
bool Storable(const std::string& s) {
    if (s.empty() || s.find('\n') != std::string::npos || s.find('\0') != std::string::npos) return false;
    auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    if (trimmed(s.front()) || trimmed(s.back())) return false;
    return !(s.size() >= 2 && s.front() == '"' && s.back() == '"');
}

}  // namespace

FUZZ_INITIALIZE_WITH_PRIVATE_PATHS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string key = in.ConsumeRandomLengthString(32);
    std::vector<std::string> values;
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) values.push_back(in.ConsumeRandomLengthString(64));
    const size_t maxChars = in.ConsumeIntegralInRange<size_t>(0, 2048);
    const std::string strings = fuzz::ScratchDir() + "/strings";
    const std::string text = in.ConsumeRemainingBytesAsString();
    fuzz::WriteFile(strings, text);

    char szText[UPDT_TEXT_SIZE];
    memset(szText, 'x', sizeof szText);
    UPDTPreCheckTextGet(strings.c_str(), key.c_str(), szText, sizeof szText);
    FUZZ_CHECK(memchr(szText, '\0', sizeof szText) != nullptr);
    char szWant[UPDT_TEXT_SIZE];
    int got = ALIBCFileGetKeyValue(strings.c_str(), key.c_str(), szWant, sizeof szWant, 0);
    FUZZ_CHECK(strcmp(szText, got > 0 ? szWant : "") == 0);

    // The text is a template whatever it holds.
    std::vector<const char*> ptrs;
    for (const std::string& v : values) ptrs.push_back(v.c_str());
    while (ptrs.size() < 4) ptrs.push_back(nullptr);
    std::vector<std::string> cValues;   // the values as C texts (cut at a NUL)
    for (const std::string& v : values) cValues.push_back(v.c_str());
    std::string filled = UPDTPreCheckFill(szText, {ptrs[0], ptrs[1], ptrs[2], ptrs[3]}, maxChars);
    FUZZ_CHECK(filled == RefFill(szText, cValues, maxChars));
    std::string line = UPDTPreCheckLine(szText, maxChars);
    FUZZ_CHECK(line == (std::string(szText) + "<br>").substr(0, maxChars));

    // The blocking report says no and keeps its reason.
    unlink(UPDT_REPORT_FILE);
    UPDTPreCheckReportBlock(filled.c_str());
    FUZZ_CHECK(Report("can_continue") == "no");
    if (Storable(filled) && filled.size() < UPDT_LONG_TEXT_SIZE * 4) FUZZ_CHECK(Report("reason") == filled);

    // The final report: "yes", the slots joined, the leading note from the strings file.
    UPDT_SOFT_SLOTS slots{};
    snprintf(slots.szPackages, sizeof slots.szPackages, "%s", filled.c_str());
    snprintf(slots.szDisks, sizeof slots.szDisks, "%s", cValues.empty() ? "" : cValues[0].c_str());
    unlink(UPDT_REPORT_FILE);
    int status = UPDTPreCheckReportFinal(strings.c_str(), slots);
    FUZZ_CHECK(Report("can_continue") == "yes");
    FUZZ_CHECK(status == ((slots.szPackages[0] || slots.szDisks[0]) ? UPDT_PRECHECK_STATUS : 0));
    return 0;
}
