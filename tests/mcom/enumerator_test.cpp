// IEnumVARIANT over a collection: Next, Skip, Reset, Clone.
#include <gtest/gtest.h>

#include "contract_fakes.h"
#include "platform/mcom/mcom.h"

namespace mcom {
namespace {

class EnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Ptr<Object<fakes::Centers>> centers;
        ASSERT_EQ(MakeObject<fakes::Centers>(&centers), S_OK);
        // The order given here is the order in which Next hands the items out, so the tests below
        // rely on it being "one", "two", "three".
        centers->list.items = {"one", "two", "three"};
        Ptr<IUnknown> unknown;
        ASSERT_EQ(centers->get__NewEnum(unknown.Put()), S_OK);
        // Once SetUp returns, the local centers and unknown pointers are gone, so items is the
        // only reference left to the enumerator and, through it, to the collection.
        ASSERT_EQ(unknown.As(&items), S_OK);
    }
    // Reads bstrVal without checking the variant's type, so every test assumes that Next fills
    // string variants.
    static std::u16string Text(const VARIANT& v) { return std::u16string(BstrView(v.bstrVal)); }
    Ptr<IEnumVARIANT> items;
};

TEST_F(EnumeratorTest, NextFetchesUpToTheEnd) {
    VARIANT batch[4];
    // Starting at 99 shows that Next writes the count itself rather than leaving the old value in
    // place.
    uint32_t fetched = 99;
    ASSERT_EQ(items->Next(2, batch, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(Text(batch[0]), u"one");
    EXPECT_EQ(Text(batch[1]), u"two");
    // Only "three" is left after two items, so a request for 4 fills one slot and returns S_FALSE,
    // meaning fewer items than asked for.
    ASSERT_EQ(items->Next(4, batch, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(Text(batch[0]), u"three");
    EXPECT_EQ(items->Next(1, batch, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    // A null count pointer is refused here, where 2 items are asked for, but the tests below pass
    // null with a request for 1 and get S_OK.
    EXPECT_EQ(items->Next(2, batch, nullptr), E_POINTER);  // a count needs somewhere to go
    EXPECT_EQ(items->Next(1, nullptr, &fetched), E_POINTER);
    // A request for zero items succeeds even though the enumerator is already at its end.
    EXPECT_EQ(items->Next(0, batch, &fetched), S_OK);
}

TEST_F(EnumeratorTest, SkipAndReset) {
    EXPECT_EQ(items->Skip(2), S_OK);
    VARIANT item;
    ASSERT_EQ(items->Next(1, &item, nullptr), S_OK);
    EXPECT_EQ(Text(item), u"three");
    EXPECT_EQ(items->Reset(), S_OK);
    // Skipping past the end returns S_FALSE and leaves the position at the end, so the following
    // Next fetches nothing.
    EXPECT_EQ(items->Skip(5), S_FALSE);
    EXPECT_EQ(items->Next(1, &item, nullptr), S_FALSE);
    items->Reset();
    ASSERT_EQ(items->Next(1, &item, nullptr), S_OK);
    EXPECT_EQ(Text(item), u"one");
}

TEST_F(EnumeratorTest, CloneStartsAtTheSamePlaceAndMovesOnItsOwn) {
    items->Skip(1);
    Ptr<IEnumVARIANT> clone;
    ASSERT_EQ(items->Clone(clone.Put()), S_OK);
    EXPECT_EQ(items->Clone(nullptr), E_POINTER);
    VARIANT a;
    VARIANT b;
    ASSERT_EQ(clone->Next(1, &a, nullptr), S_OK);
    EXPECT_EQ(Text(a), u"two");
    ASSERT_EQ(clone->Next(1, &a, nullptr), S_OK);
    EXPECT_EQ(Text(a), u"three");
    ASSERT_EQ(items->Next(1, &b, nullptr), S_OK);  // the original did not move
    EXPECT_EQ(Text(b), u"two");
    // Releasing the original enumerator does not end the clone, which still reads the whole list
    // after its own Reset.
    items.Reset();  // the clone keeps the list
    clone->Reset();
    ASSERT_EQ(clone->Next(1, &a, nullptr), S_OK);
    EXPECT_EQ(Text(a), u"one");
}

TEST_F(EnumeratorTest, HoldsItsCollection) {
    // The collection made in SetUp lives on in the enumerator alone.
    int32_t before = ModuleLockCount();
    EXPECT_GE(before, 2);
    items.Reset();
    // The drop of exactly two locks shows that releasing the enumerator also frees the collection
    // that only it still held.
    EXPECT_EQ(ModuleLockCount(), before - 2);
}

TEST(Enumerator, EmptyList) {
    Ptr<IEnumVARIANT> items;
    ASSERT_EQ(CreateEnumVariant({}, nullptr, items.Put()), S_OK);
    VARIANT item;
    uint32_t fetched = 5;
    EXPECT_EQ(items->Next(1, &item, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(items->Skip(1), S_FALSE);
    // On an empty list, skipping zero items still succeeds, while skipping one returns S_FALSE.
    EXPECT_EQ(items->Skip(0), S_OK);
}

}  // namespace
}  // namespace mcom
