/*
 * Verifies the string list down to its bytes: a single block with a 32-byte header, a pointer
 * table growing upwards and strings packed downwards from the end. The free count must equal the
 * gap between table and strings, which many tests check after changing a list. Growth moves the
 * block, so inserting calls take the address of the list pointer. Inserting past the end creates
 * placeholders, which read as empty strings but are not items: searches, sorting and unions pass
 * over them. Once sorted mode is set, insertions choose their own position.
 */
#include "corelib/sz_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corelib/error_log_set.h"
#include "corelib/str_util.h"
#include "tests/support/appliance.h"

namespace {

// Owns a list for the length of a test.
struct List {
    SzList* p;
    explicit List(int size = 0) : p(ALIBCSzListAlloc(size)) {}
    ~List() { ALIBCSzListFree(p); }
    std::vector<std::string> Items() const {
        std::vector<std::string> out;
        for (int i = 0; i < p->nItem; ++i) out.emplace_back(ALIBCSzListGet(p, i));
        return out;
    }
    // Free bytes as the layout defines them: between the table and the strings.
    long Gap() const { return p->pStrStart - reinterpret_cast<char*>(p->Items() + p->nItem); }
};

using Strings = std::vector<std::string>;

TEST(SzList, FreshListLayout) {
    List small(100);
    ASSERT_NE(small.p, nullptr);
    EXPECT_EQ(small.p->cbTotal, 512);
    EXPECT_EQ(small.p->nItem, 0);
    EXPECT_EQ(small.p->sortMode, 0);
    EXPECT_EQ(kSzListHeaderSize, 32);
    EXPECT_EQ(small.p->cbFree, 512 - 32);
    char* end = reinterpret_cast<char*>(small.p) + 512;
    EXPECT_EQ(small.p->pStrStart, end);
    // pStrStart lies one past the block while no string is stored; szEmpty is the block's last
    // byte, a terminator.
    EXPECT_EQ(small.p->szEmpty, end - 1);

    // The first string ends on the block's last byte, shared with the empty string.
    ASSERT_EQ(ALIBCSzListPush(&small.p, "abc"), 0);
    EXPECT_EQ(small.p->Items()[0], end - 4);
    // Each item costs an 8-byte pointer as well as its text with terminator: 480 - 8 - 4 = 468.
    EXPECT_EQ(small.p->cbFree, 512 - 32 - 8 - 4);

    List big(3000);
    EXPECT_EQ(big.p->cbTotal, 3000);
}

TEST(SzList, InsertBeyondEndFillsPlaceholders) {
    List l;
    ALIBCErrSet(0, nullptr, 0);
    ASSERT_EQ(ALIBCSzListInsert(&l.p, 5, "x"), 5);
    EXPECT_EQ(l.p->nItem, 6);
    EXPECT_EQ(l.Items(), (Strings{"", "", "", "", "", "x"}));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.p->IsPlaceholder(i));
    // 2 bytes of text, the new pointer and five gap pointers.
    EXPECT_EQ(l.p->cbFree, 480 - 2 - 8 - 5 * 8);
    // Five entries read as "", yet the search must not take a placeholder for a stored empty
    // string.
    EXPECT_EQ(ALIBCSzListFind(l.p, ""), -1);
    EXPECT_EQ(ALIBCSzListFind(l.p, "x"), 5);
    // Inserting inside shifts the rest up.
    ASSERT_EQ(ALIBCSzListInsert(&l.p, 1, "y"), 1);
    EXPECT_EQ(l.Items(), (Strings{"", "y", "", "", "", "", "x"}));
    EXPECT_EQ(l.Gap(), l.p->cbFree);
}

TEST(SzList, GrowthDoublesAndKeepsItems) {
    List l(100);
    std::vector<int> sizes;
    Strings expected;
    for (int i = 0; i < 60; ++i) {
        std::string text = "item-" + std::to_string(i) + std::string(40, 'a' + i % 26);
        ASSERT_EQ(ALIBCSzListPush(&l.p, text.c_str()), i);
        if (sizes.empty() || l.p->cbTotal != sizes.back()) sizes.push_back(l.p->cbTotal);
        expected.push_back(text);
        EXPECT_EQ(l.Gap(), l.p->cbFree);
    }
    // An item takes 55 or 56 bytes with its pointer, so 60 items and the header need 3382 bytes,
    // which 4096 is the first doubling to hold.
    EXPECT_EQ(sizes, (std::vector<int>{512, 1024, 2048, 4096}));
    EXPECT_EQ(l.Items(), expected);
}

TEST(SzList, GrowthCopiesOnlyLiveStringsAndKeepsPlaceholders) {
    List l;
    ASSERT_EQ(ALIBCSzListInsert(&l.p, 2, std::string(200, 'a').c_str()), 2);
    ASSERT_EQ(ALIBCSzListPush(&l.p, std::string(200, 'b').c_str()), 3);
    ASSERT_NE(ALIBCSzListRemove(l.p, 3), nullptr);  // 201 bytes left behind
    // 480 - 3 * 8 - 201 leaves 255 bytes, the second string takes 209 of them, and its removal
    // returns 8. The 54 now free are too few for another 209, so the block grows.
    ASSERT_EQ(ALIBCSzListPush(&l.p, std::string(200, 'c').c_str()), 3);
    EXPECT_EQ(l.p->cbTotal, 1024);
    EXPECT_EQ(l.Items(), (Strings{"", "", std::string(200, 'a'), std::string(200, 'c')}));
    EXPECT_TRUE(l.p->IsPlaceholder(0));
    // Table of four pointers, the two live strings; the removed one is gone.
    EXPECT_EQ(l.p->cbFree, 1024 - 32 - 4 * 8 - 2 * 201);
}

TEST(SzList, InsertingItsOwnItemAcrossGrowth) {
    List l;
    std::string big(400, 'q');
    ASSERT_EQ(ALIBCSzListPush(&l.p, big.c_str()), 0);
    // The text lies in the block that the growth replaces.
    ASSERT_EQ(ALIBCSzListPush(&l.p, ALIBCSzListGet(l.p, 0)), 1);
    EXPECT_EQ(l.p->cbTotal, 1024);
    EXPECT_EQ(l.Items(), (Strings{big, big}));
}

TEST(SzList, RemoveClosesGapAndReturnsOnlyThePointerSlot) {
    List l;
    for (const char* s : {"one", "two", "three"}) ASSERT_GE(ALIBCSzListPush(&l.p, s), 0);
    int freeBefore = l.p->cbFree;
    // The returned pointer refers to the text still lying in the block, so it is good only as long
    // as the block is.
    const char* removed = ALIBCSzListRemove(l.p, 0);
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed, "one");
    EXPECT_EQ(l.Items(), (Strings{"two", "three"}));
    // The text's 4 bytes are not reclaimed here, since other strings may lie below them; a later
    // growth leaves them out.
    EXPECT_EQ(l.p->cbFree, freeBefore + 8);

    ALIBCErrSet(0, nullptr, 0);
    // Two items remain, so index 2 is the first one out of range.
    EXPECT_EQ(ALIBCSzListRemove(l.p, 2), nullptr);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    ALIBCSzListClear(l.p);
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCSzListRemove(l.p, 0), nullptr);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

TEST(SzList, GetAndArgumentErrors) {
    List l;
    ASSERT_EQ(ALIBCSzListPush(&l.p, "a"), 0);
    // Covers both sides of the valid range; 1 equals the item count and is already outside.
    for (int idx : {-1, 1, 7}) {
        ALIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ALIBCSzListGet(l.p, idx), nullptr) << idx;
        EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    }
    SzList* none = nullptr;
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCSzListInsert(&l.p, -1, "x"), -1);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(ALIBCSzListInsert(&l.p, 0, nullptr), -1);
    EXPECT_EQ(ALIBCSzListPush(&none, "x"), -1);
    EXPECT_EQ(ALIBCSzListPush(nullptr, "x"), -1);
    EXPECT_EQ(l.Items(), (Strings{"a"}));
    ALIBCSzListFree(nullptr);
}

TEST(SzList, ClearKeepsSizeAndMode) {
    List l;
    for (int i = 0; i < 30; ++i) ASSERT_GE(ALIBCSzListPush(&l.p, std::string(30, 'z').c_str()), 0);
    // Sets the mode before clearing, so that its survival can be seen.
    ASSERT_EQ(ALIBCSzListSort(l.p, 1), 0);
    int total = l.p->cbTotal;
    ALIBCSzListClear(l.p);
    EXPECT_EQ(l.p->nItem, 0);
    EXPECT_EQ(l.p->cbTotal, total);
    EXPECT_EQ(l.p->sortMode, 1);
    EXPECT_EQ(l.p->cbFree, total - 32);
    EXPECT_EQ(l.p->pStrStart, reinterpret_cast<char*>(l.p) + total);
}

TEST(SzList, SortedModeOrdersInsertsAndFinds) {
    List l;
    ASSERT_EQ(ALIBCSzListPush(&l.p, "c"), 0);
    // Inserting at 3 behind a single item leaves placeholders at 1 and 2, which the sort has to
    // drop; their two pointers come back as free bytes.
    ASSERT_EQ(ALIBCSzListInsert(&l.p, 3, "a"), 3);
    int freeBefore = l.p->cbFree;
    ASSERT_EQ(ALIBCSzListSort(l.p, 1), 0);
    EXPECT_EQ(l.Items(), (Strings{"a", "c"}));  // placeholders dropped
    EXPECT_EQ(l.p->cbFree, freeBefore + 2 * 8);
    EXPECT_EQ(l.p->sortMode, 1);

    // The index is ignored; an equal item goes behind the new one.
    EXPECT_EQ(ALIBCSzListInsert(&l.p, 0, "b"), 1);
    // The new "a" is put in front of the equal one, hence index 0.
    EXPECT_EQ(ALIBCSzListPush(&l.p, "a"), 0);
    EXPECT_EQ(ALIBCSzListPush(&l.p, "d"), 4);
    EXPECT_EQ(l.Items(), (Strings{"a", "a", "b", "c", "d"}));
    EXPECT_EQ(ALIBCSzListFind(l.p, "c"), 3);
    EXPECT_EQ(ALIBCSzListFind(l.p, "bb"), -1);

    // Only the mode is set on an already ordered list.
    ASSERT_EQ(ALIBCSzListSort(l.p, 1), 0);
    // An unknown mode is refused.
    EXPECT_EQ(ALIBCSzListSort(l.p, 7), -1);

    List fresh;
    // Sorting an empty list still sets the mode, so the pushes below come out ordered.
    ASSERT_EQ(ALIBCSzListSort(fresh.p, 1), 0);
    for (const char* s : {"b", "a", "b"}) ASSERT_GE(ALIBCSzListPush(&fresh.p, s), 0);
    EXPECT_EQ(fresh.Items(), (Strings{"a", "b", "b"}));
    // Byte order: upper case before lower case, high bytes last.
    for (const char* s : {"\xc3\xa9", "Z", "z"}) ASSERT_GE(ALIBCSzListPush(&fresh.p, s), 0);
    // 0xc3 sorts behind "z" only if bytes are compared as unsigned.
    EXPECT_EQ(fresh.Items(), (Strings{"Z", "a", "b", "b", "z", "\xc3\xa9"}));
}

// The size includes the terminator while the result does not: "a,b,c" returns 5 and needs 6. Text
// that does not fit and a size of 0 give different errors.
TEST(SzList, DumpToString) {
    List l;
    for (const char* s : {"a", "b", "c"}) ASSERT_GE(ALIBCSzListPush(&l.p, s), 0);
    struct Case {
        const char* sep;
        int size;
        int ret;
        const char* text;
        int err;
    } cases[] = {
        {",", 64, 5, "a,b,c", 0},
        {",", 6, 5, "a,b,c", 0},
        {",", 5, -1, nullptr, ALIBC_ERR_LIST_TOO_LONG},
        {"", 4, 3, "abc", 0},
        {" - ", 64, 9, "a - b - c", 0},
        {",", 0, -1, nullptr, ALIBC_ERR_BAD_PARAMETER},
    };
    for (const Case& c : cases) {
        // The buffer is always 64 bytes; only the size passed to the call varies.
        std::vector<char> buf(64, 'X');
        ALIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ALIBCSzListDump2Str(l.p, c.sep, buf.data(), c.size), c.ret) << c.sep << " " << c.size;
        EXPECT_EQ(ALIBCErrGet(), c.err);
        if (c.text) {
            EXPECT_STREQ(buf.data(), c.text);
        }
    }
    EXPECT_EQ(ALIBCSzListDump2Str(l.p, nullptr, nullptr, 5), -1);

    List empty;
    char buf[4] = "zzz";
    // An empty list is no error: the buffer receives just a terminator.
    EXPECT_EQ(ALIBCSzListDump2Str(empty.p, ",", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST(SzList, Union) {
    List dst;
    List src;
    for (const char* s : {"x", "y"}) ASSERT_GE(ALIBCSzListPush(&dst.p, s), 0);
    ASSERT_EQ(ALIBCSzListInsert(&dst.p, 4, "w"), 4);  // placeholders at 2 and 3
    for (const char* s : {"y", "z", "z"}) ASSERT_GE(ALIBCSzListPush(&src.p, s), 0);
    ASSERT_EQ(ALIBCSzListInsert(&src.p, 5, "v"), 5);  // placeholders in the source too
    // Placeholders on both sides vanish, "y" is already present, and the source's repeated "z" is
    // added once.
    ASSERT_EQ(ALIBCSzListOr(&dst.p, src.p, 0), dst.p);
    EXPECT_EQ(dst.Items(), (Strings{"x", "y", "w", "z", "v"}));
    EXPECT_EQ(dst.Gap(), dst.p->cbFree);

    // A union that grows the destination moves the handle.
    List many;
    for (int i = 0; i < 50; ++i) ASSERT_GE(ALIBCSzListPush(&many.p, ("name-" + std::to_string(i)).c_str()), 0);
    SzList* before = dst.p;
    SzList* after = ALIBCSzListOr(&dst.p, many.p, 0);
    // The old pointer is only compared, not followed, because its block has been replaced.
    EXPECT_NE(after, before);
    EXPECT_EQ(after, dst.p);
    EXPECT_EQ(dst.p->nItem, 55);
    EXPECT_STREQ(ALIBCSzListGet(dst.p, 54), "name-49");

    // With itself: nothing to add.
    EXPECT_EQ(ALIBCSzListOr(&dst.p, dst.p, 0), dst.p);
    EXPECT_EQ(dst.p->nItem, 55);
    ALIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(ALIBCSzListOr(&dst.p, nullptr, 0), nullptr);
    EXPECT_EQ(ALIBCErrGet(), ALIBC_ERR_BAD_PARAMETER);
}

}  // namespace

namespace {

// Runs in an appliance so that the system log can be read back and holds just this one message.
TEST(SzList, DumpParameterErrorIsLogged) {
    appliance::Appliance app;
    auto r = app.RunFn([] { return ALIBCSzListDump2Str(nullptr, ",", nullptr, 4) == -1 ? 0 : 1; });
    EXPECT_EQ(r.status, 0);
    auto lines = app.Syslog();
    ASSERT_EQ(lines.size(), 1u);
    // Syslog priority is facility times 8 plus severity: user (1) and error (3) give 11.
    EXPECT_EQ(lines[0].priority, 11);
    EXPECT_TRUE(lines[0].message.starts_with("list_dump_2_str:")) << lines[0].message;
    EXPECT_TRUE(lines[0].message.ends_with(" Parameter error")) << lines[0].message;
}

// An empty item stored first is an item, not a placeholder, before and after
// the block grows, in a union and in a growth that packs it first.
TEST(SzList, EmptyItemStoredFirstStaysAnItem) {
    // The first string ends on the block's last byte, so an empty one would coincide with szEmpty,
    // which stands for no text. The list has to keep the two apart.
    List l;
    ASSERT_EQ(ALIBCSzListPush(&l.p, ""), 0);
    EXPECT_FALSE(l.p->IsPlaceholder(0));
    EXPECT_EQ(ALIBCSzListFind(l.p, ""), 0);
    EXPECT_EQ(l.Gap(), l.p->cbFree);
    // Each push takes 49 bytes, so twenty of them outgrow the first block and the empty item has
    // to survive the copy.
    for (int i = 0; i < 20; ++i) ASSERT_GE(ALIBCSzListPush(&l.p, std::string(40, 'g').c_str()), 0);
    ASSERT_GT(l.p->cbTotal, 512);
    EXPECT_FALSE(l.p->IsPlaceholder(0));
    EXPECT_EQ(ALIBCSzListFind(l.p, ""), 0);
    EXPECT_STREQ(ALIBCSzListGet(l.p, 0), "");
    EXPECT_EQ(l.Gap(), l.p->cbFree);

    // A growth on the very insertion of the empty text into a full block
    // whose items are all placeholders.
    List gaps;
    // 59 pointers and 2 bytes of text take 474 of the 480 free bytes, so this still fits without
    // growth.
    ASSERT_EQ(ALIBCSzListInsert(&gaps.p, 58, "x"), 58);
    ALIBCSzListClear(gaps.p);
    // 60 pointers fill all 480 bytes and the terminator needs one more, which forces the growth
    // while only placeholders stand before the new item.
    ASSERT_EQ(ALIBCSzListInsert(&gaps.p, 59, ""), 59);
    EXPECT_EQ(gaps.p->cbTotal, 1024);
    EXPECT_EQ(ALIBCSzListFind(gaps.p, ""), 59);
    EXPECT_EQ(gaps.Gap(), gaps.p->cbFree);

    List pieces;
    ASSERT_EQ(ALIBCStrSep(",a", ",", &pieces.p), 2);
    List joined;
    ASSERT_NE(ALIBCSzListOr(&joined.p, pieces.p, 0), nullptr);
    // The empty piece is a stored item, so the union keeps it where it would drop a placeholder.
    EXPECT_EQ(joined.Items(), (Strings{"", "a"}));
}

}  // namespace
