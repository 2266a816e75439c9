/*
 * Checks the string helpers for trimming, splitting, lower-casing and replacing, mostly through
 * case tables run both in place and into a separate buffer. A null destination selects the
 * in-place form, and a separate destination must leave the source unchanged. The splitting helpers
 * append to a string list passed by the address of its pointer, because growth may move the list.
 * Failing calls are checked for their return value, the recorded error and, where text is written,
 * an untouched buffer.
 */
#include "corelib/str_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corelib/error_log_set.h"

namespace {

using Strings = std::vector<std::string>;

// Owns a list whose pointer the library may replace; the destructor frees whatever block p holds
// at the end.
struct List {
    SzList* p = ALIBCSzListAlloc(0);
    ~List() { ALIBCSzListFree(p); }
    Strings Items() const {
        Strings out;
        for (int i = 0; i < p->nItem; ++i) out.emplace_back(ALIBCSzListGet(p, i));
        return out;
    }
};

// White space goes first, then one enclosing pair of double quotes, and nothing inside the quotes
// is trimmed again: a tab, "  q  " in quotes and a newline give "  q  " with its spaces. A lone
// quote is no pair and stays, and a vertical tab does not count as white space.
TEST(StrTrim, TrimSpaceCases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  \"a b\"  ", "a b"},   {"\"", "\""},         {"\"\"", ""},
        {" \t\r\n ", ""},         {"", ""},             {"x", "x"},
        {"\"a\" b\"", "a\" b"},   {"'a'", "'a'"},       {" \v a \v", "\v a \v"},
        {"\t\"  q  \"\n", "  q  "},
    };
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(ALIBCStrTrimSpace(buf, nullptr), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(buf, c.out);
        char src[64];
        char dst[64] = "garbage";
        strcpy(src, c.in);
        EXPECT_EQ(ALIBCStrTrimSpace(src, dst), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(dst, c.out);
        EXPECT_STREQ(src, c.in);  // the source stays
    }
}

TEST(StrTrim, DestinationInsideTextIsRefused) {
    char buf[32] = "  abc  ";
    ALIBCErrSet(0, nullptr, 0);
    // A destination inside the text but not at its start would overlap the source, so the call
    // fails before writing anything.
    EXPECT_EQ(ALIBCStrTrimSpace(buf, buf + 2), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(buf, "  abc  ");
    EXPECT_EQ(ALIBCStrTrim(buf, buf + 1, nullptr), -1);
    // The source itself as destination is allowed and works like a null destination.
    EXPECT_EQ(ALIBCStrTrimSpace(buf, buf), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(ALIBCStrTrimSpace(nullptr, nullptr), -1);
}

TEST(StrTrim, TrimWithCharacterSet) {
    char a[] = " \"x\" \n";
    EXPECT_EQ(ALIBCStrTrim(a, nullptr, nullptr), 3);
    EXPECT_STREQ(a, "\"x\"");  // quotes are never removed
    char b[] = "--=value=--";
    EXPECT_EQ(ALIBCStrTrim(b, nullptr, "-="), 5);
    EXPECT_STREQ(b, "value");
    char c[] = " keep ";
    // An empty set trims nothing, unlike a null set, which stands for white space; all 6
    // characters remain.
    EXPECT_EQ(ALIBCStrTrim(c, nullptr, ""), 6);
}

// Each character of delim separates on its own, and an empty delim yields the whole text as one
// piece. Empty text shows the difference between the two: no piece for Tok, one empty piece for
// Sep.
TEST(StrSplit, TokSkipsEmptyPiecesSepKeepsThem) {
    struct Case {
        const char* text;
        const char* delim;
        Strings tok;
        Strings sep;
    } cases[] = {
        {"a,,b", ",", {"a", "b"}, {"a", "", "b"}},
        {",a,", ",", {"a"}, {"", "a", ""}},
        {"", ",", {}, {""}},
        {"a b\tc", " \t", {"a", "b", "c"}, {"a", "b", "c"}},
        {"abc", "", {"abc"}, {"abc"}},
    };
    for (const Case& c : cases) {
        List tok;
        List sep;
        EXPECT_EQ(ALIBCStrTok(c.text, c.delim, &tok.p), static_cast<int>(c.tok.size())) << c.text;
        EXPECT_EQ(tok.Items(), c.tok) << c.text;
        EXPECT_EQ(ALIBCStrSep(c.text, c.delim, &sep.p), static_cast<int>(c.sep.size())) << c.text;
        EXPECT_EQ(sep.Items(), c.sep) << c.text;
    }
    // Many pieces grow the list through the handle.
    std::string many;
    for (int i = 0; i < 300; ++i) many += "piece" + std::to_string(i) + ",";
    List l;
    // The trailing comma ends in an empty piece, which Tok skips; hence 300 and not 301.
    EXPECT_EQ(ALIBCStrTok(many.c_str(), ",", &l.p), 300);
    EXPECT_STREQ(ALIBCSzListGet(l.p, 299), "piece299");
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCStrSep(nullptr, ",", &l.p), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

TEST(StrSplit, SepPair) {
    List l;
    EXPECT_EQ(ALIBCStrSepPair("  \"name\" = \"a=b\" ", &l.p), 0);
    // The second pair is appended behind the first, and an empty value is valid while an empty
    // name is not.
    EXPECT_EQ(ALIBCStrSepPair("k=", &l.p), 0);
    EXPECT_EQ(l.Items(), (Strings{"name", "a=b", "k", ""}));
    for (const char* bad : {"novalue", " = v", "\"\"=v"}) {
        ALIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ALIBCStrSepPair(bad, &l.p), -1) << bad;
        EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    }
    // The three rejected texts pushed nothing, not even the name of "novalue".
    EXPECT_EQ(l.p->nItem, 4);
}

TEST(StrCaseLower, InPlaceAndIntoBuffer) {
    char text[] = "MiXeD-123-\xc3\x89";
    EXPECT_EQ(ALIBCStrCaseLower(text, nullptr, 0), text);
    EXPECT_STREQ(text, "mixed-123-\xc3\x89");  // only ASCII letters change

    char src[] = "ABC";
    char dst[4];
    EXPECT_EQ(ALIBCStrCaseLower(src, dst, 4), dst);
    EXPECT_STREQ(dst, "abc");
    EXPECT_STREQ(src, "ABC");
    ALIBCErrSet(0, nullptr, 0);
    // Three letters need 4 bytes with the terminator, so a size of 3 is one short.
    EXPECT_EQ(ALIBCStrCaseLower(src, dst, 3), nullptr);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BUFFER_TOO_SMALL);
}

// The needed size comes from the lengths alone, text - from + to + 1. For "hello", "zz" and "yyyy"
// that is 5 - 2 + 4 + 1 = 8, so size 6 fails although nothing would be replaced. In "aab" the
// result "ab" contains the pattern again and is not rescanned.
TEST(StrReplace, FirstOccurrenceAndSizeCheck) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        int size;
        int ret;
        const char* out;
    } cases[] = {
        {"aab", "ab", "b", 64, 1, "ab"},
        {"a-a-a", "a", "XY", 64, 1, "XY-a-a"},
        {"hello", "zz", "y", 64, 0, "hello"},
        {"hello", "ll", "LLL", 7, 1, "heLLLo"},       // exactly fits
        {"hello", "ll", "LLL", 6, -1, nullptr},       // one short
        {"hello", "zz", "yyyy", 6, -1, nullptr},      // size checked even without a match
        {"abc", "abc", "", 1, 1, ""},
    };
    for (const Case& c : cases) {
        char in[64];
        strcpy(in, c.text);
        char dst[64] = "untouched";
        ALIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ALIBCStrReplace(in, c.from, c.to, dst, c.size), c.ret) << c.text << " " << c.from;
        if (c.out) {
            EXPECT_STREQ(dst, c.out);
            EXPECT_STREQ(in, c.text);
        } else {
            EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BUFFER_TOO_SMALL);
            EXPECT_STREQ(dst, "untouched");
        }
        // In place, the size is the text's own capacity.
        char self[64];
        strcpy(self, c.text);
        EXPECT_EQ(ALIBCStrReplace(self, c.from, c.to, nullptr, c.size), c.ret);
        // A refused replacement must leave the text as it was in place too.
        EXPECT_STREQ(self, c.out ? c.out : c.text);
    }
}

// A destination sized for the replacement but short of the text itself: with
// no match nothing may be written past it (heap blocks of the exact size, so
// the sanitizer build sees any overrun).
TEST(StrReplace, NoMatchNeverWritesPastTheDestination) {
    struct Case {
        const char* from;
        const char* to;
        int size;
        int ret;
    } cases[] = {
        {"lll", "", 3, -1},       // needed 3, the copy would need 6
        {"hello!", "", 0, -1},    // needed 0
        {"lll", "", 5, -1},       // one short of the text
        {"lll", "", 6, 0},        // the text fits exactly
    };
    for (const Case& c : cases) {
        // Size 0 still gets one byte, so that there is a valid pointer and a byte to check for a
        // stray write.
        std::vector<char> dst(static_cast<size_t>(c.size) + (c.size == 0 ? 1 : 0), 'x');
        char in[] = "hello";
        ALIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ALIBCStrReplace(in, c.from, c.to, dst.data(), c.size), c.ret) << c.from << " " << c.size;
        if (c.ret == 0) {
            EXPECT_STREQ(dst.data(), "hello");
        } else {
            EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BUFFER_TOO_SMALL);
            EXPECT_EQ(std::string(dst.begin(), dst.end()), std::string(dst.size(), 'x'));
        }
        EXPECT_STREQ(in, "hello");
    }
}

}  // namespace
