/*
 * Pins down the string hash: its memory layout, slot choice, growth and the handling of replaced
 * values. A hash is one block with a 24-byte header, 16-byte slots and then a data area in which
 * keys and values are packed. Setting a value returns the slot index and takes the address of the
 * hash pointer, because growth of the slots or the data moves the block; pointers obtained earlier
 * must not be used after that. Several expectations are exact byte counts, so a change in packing
 * or growth policy shows up here.
 */
#include "corelib/sz_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/error_log_set.h"

namespace {

struct Hash {
    SzHash* p;
    explicit Hash(int size = 0) : p(ALIBCSzHashAlloc(size)) {}
    ~Hash() { ALIBCSzHashFree(p); }
};

struct List {
    SzList* p = ALIBCSzListAlloc(0);
    ~List() { ALIBCSzListFree(p); }
};

TEST(SzHash, FreshHash) {
    Hash h(100);
    ASSERT_NE(h.p, nullptr);
    // 100 is below the minimum data size and is raised to 512; the requested size does not affect
    // the slot count.
    EXPECT_EQ(h.p->nSlot, 31);
    EXPECT_EQ(h.p->cbData, 512);
    EXPECT_EQ(h.p->cbDataFree, 512);
    EXPECT_EQ(h.p->nEntry, 0);
    EXPECT_EQ(h.p->pDataNext, h.p->Data());
    EXPECT_EQ(h.p->Data(), reinterpret_cast<char*>(h.p) + 24 + 31 * 16);
    // A null key marks a slot as free.
    for (int i = 0; i < 31; ++i) EXPECT_EQ(h.p->Slots()[i].szKey, nullptr);
    Hash big(4000);
    EXPECT_EQ(big.p->cbData, 4000);
    ALIBCSzHashFree(nullptr);
}

TEST(SzHash, HomeSlotsAndLinearProbing) {
    Hash h;
    // Sums of little-endian words, zero-padded, modulo 31.
    EXPECT_EQ(ALIBCSzHashSetValue(&h.p, "a", "1"), 4);
    // Words are 4 bytes: "abcd" is 0x64636261, which leaves 13 modulo 31, and "e" adds 101; 114
    // modulo 31 is 21.
    EXPECT_EQ(ALIBCSzHashSetValue(&h.p, "abcde", "2"), 21);
    EXPECT_EQ(ALIBCSzHashSetValue(&h.p, "hostname", "3"), 1);
    EXPECT_EQ(ALIBCSzHashSetValue(&h.p, "", "empty"), 0);
    // 0x80 also has home slot 4: it takes the next free slot.
    EXPECT_EQ(ALIBCSzHashSetValue(&h.p, "\x80", "4"), 5);
    EXPECT_EQ(h.p->nEntry, 5);
    EXPECT_STREQ(ALIBCSzHashGetValue(h.p, "\x80"), "4");
    EXPECT_STREQ(ALIBCSzHashGetValue(h.p, "a"), "1");
    EXPECT_STREQ(ALIBCSzHashGetValue(h.p, ""), "empty");
    // "b" is 98, home slot 5, which "\x80" occupies; the probe goes on to slot 6, finds it free
    // and ends there.
    EXPECT_EQ(ALIBCSzHashGetValue(h.p, "b"), nullptr);
    // Key and value follow each other in the data area.
    EXPECT_EQ(h.p->Slots()[4].szKey, h.p->Data());
    EXPECT_EQ(h.p->Slots()[4].szValue, h.p->Data() + 2);
    EXPECT_EQ(h.p->cbDataFree, 512 - (4 + 8 + 11 + 7 + 4));

    // Probing wraps from the last slot to slot 0.
    Hash w;
    std::string k30(1, static_cast<char>(30));
    std::string k61(1, static_cast<char>(61));
    EXPECT_EQ(ALIBCSzHashSetValue(&w.p, k30.c_str(), "x"), 30);
    // 61 modulo 31 is 30, already taken by the first key.
    EXPECT_EQ(ALIBCSzHashSetValue(&w.p, k61.c_str(), "y"), 0);
    EXPECT_STREQ(ALIBCSzHashGetValue(w.p, k61.c_str()), "y");
}

TEST(SzHash, SlotGrowthAtTwentyFifthKey) {
    // 24 keys fill just over three quarters of 31 slots, and the next new key triggers the growth.
    // The new size is four times the old one less five: 31 gives 119, and 119 gives 471.
    Hash h;
    for (int i = 0; i < 24; ++i) {
        std::string key = "key" + std::to_string(i);
        ASSERT_GE(ALIBCSzHashSetValue(&h.p, key.c_str(), std::string("v").append(std::to_string(i)).c_str()), 0);
    }
    EXPECT_EQ(h.p->nSlot, 31);
    SzHash* before = h.p;
    ASSERT_GE(ALIBCSzHashSetValue(&h.p, "key24", "v24"), 0);
    EXPECT_NE(h.p, before);
    EXPECT_EQ(h.p->nSlot, 119);
    EXPECT_EQ(h.p->nEntry, 25);
    // The modulus has changed, so keys must have been placed anew; copying the slots as they were
    // would lose them.
    for (int i = 0; i < 25; ++i) {
        std::string key = "key" + std::to_string(i);
        const char* value = ALIBCSzHashGetValue(h.p, key.c_str());
        ASSERT_NE(value, nullptr) << key;
        EXPECT_EQ(value, std::string("v").append(std::to_string(i)));
    }
    // 119 slots hold 90 keys; the 91st grows them to 471.
    for (int i = 25; i < 90; ++i) ASSERT_GE(ALIBCSzHashSetValue(&h.p, ("key" + std::to_string(i)).c_str(), "v"), 0);
    EXPECT_EQ(h.p->nSlot, 119);
    ASSERT_GE(ALIBCSzHashSetValue(&h.p, "key90", "v"), 0);
    EXPECT_EQ(h.p->nSlot, 471);
    EXPECT_STREQ(ALIBCSzHashGetValue(h.p, "key3"), "v3");
}

TEST(SzHash, ReplacingValues) {
    Hash h;
    ASSERT_EQ(ALIBCSzHashSetValue(&h.p, "k", std::string(500, 'x').c_str()), 'k' % 31);
    EXPECT_EQ(h.p->cbDataFree, 512 - 2 - 501);
    const char* stored = ALIBCSzHashGetValue(h.p, "k");

    // A shorter value reuses the bytes.
    ASSERT_EQ(ALIBCSzHashSetValue(&h.p, "k", "short"), 'k' % 31);
    EXPECT_EQ(ALIBCSzHashGetValue(h.p, "k"), stored);
    EXPECT_STREQ(stored, "short");
    // The 495 bytes that the shorter value leaves over are not returned to the free count.
    EXPECT_EQ(h.p->cbDataFree, 9);
    EXPECT_EQ(h.p->nEntry, 1);

    // A longer one needs 12 bytes with 9 free: the data area grows to
    // 512 + 12 + 30 free slots * 512 average, the slots stay.
    ASSERT_EQ(ALIBCSzHashSetValue(&h.p, "k", "elevenbytes"), 'k' % 31);
    EXPECT_EQ(h.p->cbData, 512 + 12 + 30 * 512);
    EXPECT_EQ(h.p->nSlot, 31);
    EXPECT_EQ(h.p->nEntry, 1);
    EXPECT_STREQ(ALIBCSzHashGetValue(h.p, "k"), "elevenbytes");
    // The grown block got key and value packed, then the new value.
    EXPECT_EQ(h.p->cbDataFree, h.p->cbData - 2 - 6 - 12);

    // Without growth a longer value goes to fresh bytes.
    int freeBefore = h.p->cbDataFree;
    ASSERT_GE(ALIBCSzHashSetValue(&h.p, "k", "a much longer value"), 0);
    // The 12 bytes of the replaced value stay behind unused; only a growth packs them away.
    EXPECT_EQ(h.p->cbDataFree, freeBefore - 20);
    EXPECT_STREQ(ALIBCSzHashGetValue(h.p, "k"), "a much longer value");
}

TEST(SzHash, DataGrowthForNewKey) {
    Hash h;
    ASSERT_GE(ALIBCSzHashSetValue(&h.p, "a", std::string(300, 'a').c_str()), 0);
    ASSERT_GE(ALIBCSzHashSetValue(&h.p, "b", std::string(100, 'b').c_str()), 0);
    // 512 - 302 - 102 = 108 free; the next entry needs 2 + 201.
    ASSERT_GE(ALIBCSzHashSetValue(&h.p, "c", std::string(200, 'c').c_str()), 0);
    // The first two entries take 303 and 103 bytes, leaving 106, too few for 203. The extra room
    // is 29 free slots times the average of 256 bytes per entry, 8139 in total.
    EXPECT_EQ(h.p->cbData, 512 + 203 + 29 * (512 / 2));
    EXPECT_EQ(ALIBCSzHashGetValue(h.p, "a"), std::string(300, 'a'));
    EXPECT_EQ(ALIBCSzHashGetValue(h.p, "b"), std::string(100, 'b'));
    EXPECT_EQ(ALIBCSzHashGetValue(h.p, "c"), std::string(200, 'c'));
}

TEST(SzHash, ValueTakenFromTheSameHashAcrossGrowth) {
    Hash h;
    ASSERT_GE(ALIBCSzHashSetValue(&h.p, "a", std::string(400, 'a').c_str()), 0);
    // The value points into the block being replaced: 403 bytes are needed and 109 are free. It
    // has to be copied before the old block is released.
    ASSERT_GE(ALIBCSzHashSetValue(&h.p, "b", ALIBCSzHashGetValue(h.p, "a")), 0);
    EXPECT_GT(h.p->cbData, 512);
    EXPECT_EQ(ALIBCSzHashGetValue(h.p, "b"), std::string(400, 'a'));
}

TEST(SzHash, MissingArgumentsRecordNothing) {
    Hash h;
    ALIBCErrSet(0x1234, "marker", 1);
    SzHash* none = nullptr;
    EXPECT_EQ(ALIBCSzHashSetValue(&h.p, nullptr, "v"), -1);
    EXPECT_EQ(ALIBCSzHashSetValue(&h.p, "k", nullptr), -1);
    EXPECT_EQ(ALIBCSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(ALIBCSzHashSetValue(nullptr, "k", "v"), -1);
    // Unlike the list functions, these failures leave an earlier recorded error in place.
    EXPECT_EQ(ALIBCErrGet(), 0x1234);
    EXPECT_EQ(h.p->nEntry, 0);
}

TEST(SzHash, EnumKeyInSlotOrder) {
    Hash h;
    List l;
    EXPECT_EQ(ALIBCSzHashEnumKey(h.p, &l.p), 0);
    // A null list address asks only for the number of keys.
    EXPECT_EQ(ALIBCSzHashEnumKey(h.p, nullptr), 0);
    SzList* none = nullptr;
    EXPECT_EQ(ALIBCSzHashEnumKey(h.p, &none), 0);  // empty: the list is not touched

    ASSERT_EQ(ALIBCSzHashSetValue(&h.p, "abcde", "1"), 21);
    ASSERT_EQ(ALIBCSzHashSetValue(&h.p, "a", "2"), 4);
    ASSERT_EQ(ALIBCSzHashSetValue(&h.p, "hostname", "3"), 1);
    ASSERT_EQ(ALIBCSzListPush(&l.p, "kept"), 0);
    // Keys are appended behind "kept" in slot order 1, 4, 21, not in the order they were set.
    EXPECT_EQ(ALIBCSzHashEnumKey(h.p, &l.p), 3);
    ASSERT_EQ(l.p->nItem, 4);
    EXPECT_STREQ(ALIBCSzListGet(l.p, 1), "hostname");
    EXPECT_STREQ(ALIBCSzListGet(l.p, 2), "a");
    EXPECT_STREQ(ALIBCSzListGet(l.p, 3), "abcde");
    EXPECT_EQ(ALIBCSzHashEnumKey(h.p, nullptr), 3);
    // The same null list passed while the hash was empty; with keys to store it is an error.
    EXPECT_EQ(ALIBCSzHashEnumKey(h.p, &none), -1);
    EXPECT_EQ(ALIBCSzHashEnumKey(nullptr, &l.p), -1);
}

}  // namespace
