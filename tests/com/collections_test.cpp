// The login collection (zkCol with its aggregated asCol): both interfaces, the 1-based index with
// its errors, late binding, and the enumerator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mcom/mcom.h"
#include "src/win32/zelvik/centers.h"

namespace {

using namespace mcom;
using velnor::zelvik::zkCol;

// The names are forwarded to zkCol as creation arguments. EXPECT rather than ASSERT lets a failed
// creation return an empty pointer.
Ptr<IAsasCollection> Logins(std::vector<std::string> names) {
    Ptr<IAsasCollection> logins;
    EXPECT_EQ(CreateInstance<zkCol>(nullptr, IAsasCollection::kIid, logins.PutVoid(), std::move(names)), S_OK);
    return logins;
}

TEST(LoginCollection, ItemByIndexOnBothInterfaces) {
    // The single byte 0xFC must come back as U+00FC through both interfaces.
    auto logins = Logins({"dr.muster", "mpa.m\xFCller", "third"});
    Ptr<IZelvikCollection> plain;
    ASSERT_EQ(logins.As(&plain), S_OK);
    int32_t count = 0, asasCount = 0;
    ASSERT_EQ(plain->get_Count(&count), S_OK);
    ASSERT_EQ(logins->get_Count(&asasCount), S_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(asasCount, 3);

    struct Case {
        int32_t index;
        HRESULT want;
        std::u16string text;
    };
    // The index is 1-based. -1 and 0 give E_INVALIDARG, and 4, one past a count of 3, gives
    // E_FAIL; failures leave the text empty.
    const Case cases[] = {
        {-1, E_INVALIDARG, u""}, {0, E_INVALIDARG, u""},     {1, S_OK, u"dr.muster"},
        {2, S_OK, u"mpa.m\u00FCller"}, {3, S_OK, u"third"}, {4, E_FAIL, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        Bstr text;
        EXPECT_EQ(plain->get_Item(c.index, text.Put()), c.want);
        EXPECT_EQ(text.View(), c.text);
        // Even on failure, the VARIANT form must leave a VT_BSTR with empty text in place of the
        // I4.
        VARIANT value = VARIANT::I4(42);  // cleared and replaced
        EXPECT_EQ(logins->get_Item(c.index, &value), c.want);
        EXPECT_EQ(value.vt, VT_BSTR);
        EXPECT_EQ(BstrView(value.bstrVal), c.text);
    }
    // Null out pointers: E_POINTER, except the VARIANT form, which writes nothing and reports the item's result.
    EXPECT_EQ(plain->get_Count(nullptr), E_POINTER);
    EXPECT_EQ(plain->get_Item(1, nullptr), E_POINTER);
    EXPECT_EQ(plain->get__NewEnum(nullptr), E_POINTER);
    EXPECT_EQ(logins->get_Count(nullptr), E_POINTER);
    // With a null VARIANT pointer the result is the item lookup's own: S_OK for index 1, E_FAIL
    // for index 9.
    EXPECT_EQ(logins->get_Item(1, nullptr), S_OK);
    EXPECT_EQ(logins->get_Item(9, nullptr), E_FAIL);
}

// Every interface must lead to one IUnknown, and the plain interface must lead back to
// IAsasCollection.
TEST(LoginCollection, AnswersItsInterfacesAsOneObject) {
    auto logins = Logins({"a"});
    Ptr<IDispatch> dispatch;
    Ptr<IZelvikCollection> plain;
    Ptr<IUnknown> fromAsas, fromPlain;
    ASSERT_EQ(logins.As(&dispatch), S_OK);
    ASSERT_EQ(logins.As(&plain), S_OK);
    ASSERT_EQ(logins.As(&fromAsas), S_OK);
    ASSERT_EQ(plain.As(&fromPlain), S_OK);
    EXPECT_EQ(fromAsas.Get(), fromPlain.Get());
    Ptr<IAsasCollection> back;
    EXPECT_EQ(plain.As(&back), S_OK);
}

TEST(LoginCollection, LateBoundItemIsTheDefaultMember) {
    auto logins = Logins({"first", "second"});
    Ptr<IDispatch> dispatch;
    ASSERT_EQ(logins.As(&dispatch), S_OK);
    VARIANT index = VARIANT::I4(2);
    DispParams params;
    params.args = &index;
    params.argCount = 1;
    VARIANT result;
    ExcepInfo info;
    uint32_t argError = 0;
    // DISPID_VALUE with a property get and index 2 yields "second", so Item is the collection's
    // default member.
    ASSERT_EQ(dispatch->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, &result, &info, &argError),
              S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(BstrView(result.bstrVal), u"second");
}

// Asks for step items at a time until Next stops returning S_OK. The items fetched by the final
// short call are kept before the loop breaks. Three items with step 2 give S_OK with a and b, then
// S_FALSE with c.
std::vector<std::u16string> Drain(IEnumVARIANT* enumerator, uint32_t step) {
    std::vector<std::u16string> out;
    for (;;) {
        std::vector<VARIANT> items(step);
        uint32_t fetched = 0;
        HRESULT hr = enumerator->Next(step, items.data(), &fetched);
        for (uint32_t i = 0; i < fetched; ++i) {
            EXPECT_EQ(items[i].vt, VT_BSTR);
            out.emplace_back(BstrView(items[i].bstrVal));
        }
        if (hr != S_OK) break;
    }
    return out;
}

TEST(LoginCollection, EnumeratorNextSkipResetClone) {
    auto logins = Logins({"a", "b", "c"});
    Ptr<IUnknown> unknown;
    ASSERT_EQ(logins->get__NewEnum(unknown.Put()), S_OK);
    Ptr<IEnumVARIANT> enumerator;
    ASSERT_EQ(unknown.As(&enumerator), S_OK);
    logins.Reset();  // the enumerator keeps the collection alive

    EXPECT_EQ(Drain(enumerator.Get(), 2), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    EXPECT_EQ(enumerator->Reset(), S_OK);
    // Skip(1) after Reset moves past "a". The clone copies that position, so both enumerators then
    // yield b and c on their own.
    EXPECT_EQ(enumerator->Skip(1), S_OK);
    Ptr<IEnumVARIANT> clone;
    ASSERT_EQ(enumerator->Clone(clone.Put()), S_OK);
    EXPECT_EQ(Drain(enumerator.Get(), 1), (std::vector<std::u16string>{u"b", u"c"}));
    EXPECT_EQ(Drain(clone.Get(), 5), (std::vector<std::u16string>{u"b", u"c"}));
    EXPECT_EQ(enumerator->Reset(), S_OK);
    // Skipping 4 of 3 items returns S_FALSE and leaves nothing to fetch.
    EXPECT_EQ(enumerator->Skip(4), S_FALSE);
    EXPECT_TRUE(Drain(enumerator.Get(), 1).empty());
}

// Eight threads each query and release both interfaces 2000 times. If the reference counts drifted
// down, the object would be gone before the final get_Count.
TEST(LoginCollection, ReferencesFromManyThreadsBalance) {
    auto logins = Logins({"a"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                Ptr<IZelvikCollection> plain;
                ASSERT_EQ(logins.As(&plain), S_OK);
                Ptr<IAsasCollection> asas;
                ASSERT_EQ(plain.As(&asas), S_OK);
            }
        });
    for (auto& thread : threads) thread.join();
    int32_t count = 0;
    EXPECT_EQ(logins->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);
}

}  // namespace
