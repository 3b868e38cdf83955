// Reference counting, QueryInterface maps, aggregation, class factories, module locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/mcom/class_factory.h"
#include "platform/mcom/object.h"

namespace mcom {
namespace {

// Test interfaces have protected destructors, so an object cannot be deleted through an interface
// pointer and lives only as long as its reference count.
class IFoo : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{6F2D66B7-7353-402C-9BFB-C7686CDA0A0E}");
    virtual HRESULT Value(int32_t* out) = 0;

protected:
    ~IFoo() = default;
};

class IBar : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{DCBA6F9F-C9C0-407E-BC83-77FBE53CACE3}");
    // Asks the object it belongs to for IFoo and returns its value.
    virtual HRESULT FooValue(int32_t* out) = 0;

protected:
    ~IBar() = default;
};

class IUnused : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{61FB6F48-627F-4074-B28F-ED3AD015A524}");

protected:
    ~IUnused() = default;
};

// Counts live Foo and Bar objects; TearDown expects zero, which catches both leaks and double
// frees.
std::atomic<int> g_alive{0};

// The map lists only IFoo, yet the tests show that queries for IUnknown still succeed and that any
// other IID gets E_NOINTERFACE.
class Foo : public ObjectRoot, public IFoo {
public:
    explicit Foo(int32_t value = 7) : value_(value) { ++g_alive; }
    ~Foo() override { --g_alive; }
    IUnknown* FindInterface(const IID& iid) override { return InterfaceMap<Entry<IFoo>>::Find(this, iid); }
    HRESULT Value(int32_t* out) override {
        *out = value_;
        return S_OK;
    }

private:
    int32_t value_;
};

// An object without data of its own that answers through its outer object.
class Bar : public ObjectRoot, public IBar {
public:
    Bar() { ++g_alive; }
    ~Bar() override { --g_alive; }
    IUnknown* FindInterface(const IID& iid) override { return InterfaceMap<Entry<IBar>>::Find(this, iid); }
    // When Bar is aggregated, this query reaches the outer object, so it finds the outer's IFoo
    // and returns its value, 11.
    HRESULT FooValue(int32_t* out) override {
        Ptr<IFoo> foo;
        HRESULT hr = QueryInterface(IFoo::kIid, foo.PutVoid());
        if (Failed(hr)) return hr;
        return foo->Value(out);
    }
};

// IFoo of its own, IBar from an aggregated Bar.
class FooWithBar : public Foo {
public:
    FooWithBar() : Foo(11) {}
    // Runs after the constructor and creates Bar with this object's controlling unknown as the
    // outer, asking for IUnknown because an aggregate may be created only for that IID; a failure
    // here fails the whole creation.
    HRESULT FinalConstruct() override {
        return CreateInstance<Bar>(ControllingUnknown(), IUnknown::kIid, inner_.PutVoid());
    }
    // IIDs missing from the outer object's own map are asked of the inner object, and that is how
    // the outer answers IBar.
    HRESULT QueryAggregates(const IID& iid, void** out) override { return inner_->QueryInterface(iid, out); }

private:
    Ptr<IUnknown> inner_;
};

class NotAggregatable : public Foo {
public:
    // With this flag false, CreateInstance refuses any non-null outer with CLASS_E_NOAGGREGATION.
    static constexpr bool kAggregatable = false;
};

class FailingConstruction : public Foo {
public:
    HRESULT FinalConstruct() override { return E_ACCESSDENIED; }
};

class ThrowingConstruction : public Foo {
public:
    // The exception escapes the constructor, and CreateInstance reports it as E_OUTOFMEMORY
    // instead of propagating it.
    ThrowingConstruction() { throw std::bad_alloc(); }
};

class ObjectTest : public ::testing::Test {
protected:
    // Runs after every test, so each test must release all its objects and balance every
    // LockServer call.
    void TearDown() override {
        EXPECT_EQ(g_alive.load(), 0) << "objects leaked or freed twice";
        EXPECT_EQ(ModuleLockCount(), 0);
    }
};

TEST_F(ObjectTest, QueryInterfaceAnswersTheMapOnly) {
    Ptr<IFoo> foo;
    ASSERT_EQ(CreateInstance<Foo>(nullptr, IFoo::kIid, foo.PutVoid()), S_OK);
    // Each live object holds one module lock, and it is released when the object is freed.
    EXPECT_EQ(ModuleLockCount(), 1);
    Ptr<IUnused> unused;
    EXPECT_EQ(foo.As(&unused), E_NOINTERFACE);
    EXPECT_FALSE(unused);
    EXPECT_EQ(foo->QueryInterface(IFoo::kIid, nullptr), E_POINTER);
    Ptr<IUnknown> a;
    Ptr<IUnknown> b;
    ASSERT_EQ(foo.As(&a), S_OK);
    ASSERT_EQ(foo.As(&b), S_OK);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_TRUE(SameObject(a.Get(), foo.Get()));
    // Presetting a non-null value shows that a failed creation clears the out pointer.
    void* raw = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateInstance<Foo>(nullptr, IUnused::kIid, &raw), E_NOINTERFACE);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(ObjectTest, ReferenceCountsReturnTheNewCount) {
    Ptr<Object<Foo>> foo;
    ASSERT_EQ(MakeObject<Foo>(&foo, 3), S_OK);
    // MakeObject leaves one reference in foo, so AddRef reports 2 and Release goes back to 1.
    EXPECT_EQ(foo->AddRef(), 2u);
    EXPECT_EQ(foo->Release(), 1u);
    int32_t value = 0;
    foo->Value(&value);
    EXPECT_EQ(value, 3);
}

TEST_F(ObjectTest, AggregationKeepsOneIdentity) {
    Ptr<IUnknown> outer;
    ASSERT_EQ(CreateInstance<FooWithBar>(nullptr, IUnknown::kIid, outer.PutVoid()), S_OK);
    Ptr<IBar> bar;
    ASSERT_EQ(outer.As(&bar), S_OK);
    Ptr<IUnknown> identityFromInner;
    ASSERT_EQ(bar.As(&identityFromInner), S_OK);
    EXPECT_EQ(identityFromInner.Get(), outer.Get());
    Ptr<IFoo> fooFromInner;
    ASSERT_EQ(bar.As(&fooFromInner), S_OK);  // the inner object answers with the outer's interfaces
    int32_t value = 0;
    ASSERT_EQ(bar->FooValue(&value), S_OK);
    EXPECT_EQ(value, 11);
    Ptr<IBar> barAgain;
    ASSERT_EQ(fooFromInner.As(&barAgain), S_OK);
    EXPECT_EQ(barAgain.Get(), bar.Get());
    // References on the inner interface keep the outer object alive.
    outer.Reset();
    identityFromInner.Reset();
    fooFromInner.Reset();
    barAgain.Reset();
    // Only bar remains, a reference on the inner interface, yet both objects stay alive because it
    // keeps the outer object alive; releasing it below frees both.
    EXPECT_EQ(g_alive.load(), 2);
    bar.Reset();
    EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(ObjectTest, AggregationRules) {
    Ptr<IUnknown> outer;
    ASSERT_EQ(CreateInstance<Foo>(nullptr, IUnknown::kIid, outer.PutVoid()), S_OK);
    void* out = nullptr;
    // Creating an aggregate for any IID other than IUnknown is refused, even when the class allows
    // aggregation.
    EXPECT_EQ(CreateInstance<Bar>(outer.Get(), IBar::kIid, &out), CLASS_E_NOAGGREGATION);  // only IUnknown
    EXPECT_EQ(CreateInstance<NotAggregatable>(outer.Get(), IUnknown::kIid, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ObjectTest, FailedConstructionFreesTheObject) {
    void* out = nullptr;
    EXPECT_EQ(CreateInstance<FailingConstruction>(nullptr, IFoo::kIid, &out), E_ACCESSDENIED);
    EXPECT_EQ(CreateInstance<ThrowingConstruction>(nullptr, IFoo::kIid, &out), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    Ptr<Object<FailingConstruction>> held;
    // MakeObject returns the same FinalConstruct failure and leaves the pointer empty.
    EXPECT_EQ(MakeObject<FailingConstruction>(&held), E_ACCESSDENIED);
    EXPECT_FALSE(held);
}

// Eight threads each query 2000 times through the inner object and back to the outer; since the
// counts afterwards are exactly 2 and then 1, every AddRef was matched by a Release.
TEST_F(ObjectTest, ConcurrentAddRefAndReleaseFromManyThreads) {
    Ptr<IUnknown> outer;
    ASSERT_EQ(CreateInstance<FooWithBar>(nullptr, IUnknown::kIid, outer.PutVoid()), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([raw = outer.Get()] {
            for (int i = 0; i < 2000; ++i) {
                Ptr<IBar> bar;
                // A failed query ends only this thread's loop.
                if (Failed(raw->QueryInterface(IBar::kIid, bar.PutVoid()))) return;
                Ptr<IFoo> foo;
                bar.As(&foo);
                Ptr<IFoo> copy = foo;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outer->AddRef(), 2u);
    EXPECT_EQ(outer->Release(), 1u);
    outer.Reset();
    EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(ObjectTest, LastReleaseFromAnotherThreadFreesOnce) {
    for (int round = 0; round < 20; ++round) {
        Ptr<IFoo> foo;
        ASSERT_EQ(CreateInstance<Foo>(nullptr, IFoo::kIid, foo.PutVoid()), S_OK);
        std::vector<std::thread> threads;
        // Four copies and the original are released at about the same time, so the last Release
        // can fall on any thread; TearDown's zero count shows the object was freed exactly once.
        for (int t = 0; t < 4; ++t) threads.emplace_back([copy = foo]() mutable { copy.Reset(); });
        foo.Reset();
        for (auto& thread : threads) thread.join();
    }
}

TEST_F(ObjectTest, ClassFactoryCreatesAndLocksTheServer) {
    Ptr<IClassFactory> factory;
    ASSERT_EQ(MakeClassFactory<FooWithBar>(&factory), S_OK);
    EXPECT_EQ(ModuleLockCount(), 0);  // class objects do not hold the module
    Ptr<IFoo> foo;
    ASSERT_EQ(factory->CreateInstance(nullptr, IFoo::kIid, foo.PutVoid()), S_OK);
    // Two locks: one for the outer object and one for the Bar made in FinalConstruct.
    EXPECT_EQ(ModuleLockCount(), 2);  // the object and its inner object
    EXPECT_EQ(factory->CreateInstance(nullptr, IFoo::kIid, nullptr), E_POINTER);
    foo.Reset();
    EXPECT_EQ(ModuleLockCount(), 0);
    // The lock taken here must be released with LockServer(false), or TearDown sees a count of 1.
    factory->LockServer(true);
    EXPECT_EQ(ModuleLockCount(), 1);
    factory->LockServer(false);
}

TEST_F(ObjectTest, ModuleLockObserverSeesEveryChange) {
    std::vector<int32_t> seen;
    // The observer is called with the new count on each change, here 1 on creation and 0 on
    // release.
    SetModuleLockObserver([&](int32_t count) { seen.push_back(count); });
    {
        Ptr<IFoo> foo;
        ASSERT_EQ(CreateInstance<Foo>(nullptr, IFoo::kIid, foo.PutVoid()), S_OK);
    }
    // Clearing the observer before seen is destroyed keeps later lock changes from writing into a
    // vector that no longer exists.
    SetModuleLockObserver({});
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 0}));
}

TEST_F(ObjectTest, ClassObjectTableSuspendsResumesRevokes) {
    ClassObjectTable table;
    Ptr<IClassFactory> factory;
    ASSERT_EQ(MakeClassFactory<Foo>(&factory), S_OK);
    const CLSID clsid = MakeGuid("{1E2B5F66-6132-46D1-A767-7A608ABE795D}");
    uint32_t cookie = 0;
    // A class registered suspended answers CO_E_SERVER_STOPPING until ResumeAll.
    ASSERT_EQ(table.Register(clsid, factory.Get(), kRegisterMultipleUse | kRegisterSuspended, &cookie), S_OK);
    Ptr<IClassFactory> found;
    EXPECT_EQ(table.GetClassObject(clsid, IClassFactory::kIid, found.PutVoid()), CO_E_SERVER_STOPPING);
    table.ResumeAll();
    ASSERT_EQ(table.GetClassObject(clsid, IClassFactory::kIid, found.PutVoid()), S_OK);
    ASSERT_EQ(table.GetClassObject(clsid, IClassFactory::kIid, found.PutVoid()), S_OK);  // multiple use
    EXPECT_EQ(found.Get(), factory.Get());
    EXPECT_EQ(table.GetClassObject(IID_NULL, IClassFactory::kIid, found.PutVoid()), REGDB_E_CLASSNOTREG);
    table.SuspendAll();
    EXPECT_EQ(table.GetClassObject(clsid, IClassFactory::kIid, found.PutVoid()), CO_E_SERVER_STOPPING);
    EXPECT_EQ(table.Revoke(cookie), S_OK);
    // The cookie is no longer valid after its first Revoke, so a second one returns E_INVALIDARG.
    EXPECT_EQ(table.Revoke(cookie), E_INVALIDARG);
    EXPECT_EQ(table.GetClassObject(clsid, IClassFactory::kIid, found.PutVoid()), REGDB_E_CLASSNOTREG);

    // A single-use registration hands out its class object once; after that the CLSID is reported
    // as not registered.
    ASSERT_EQ(table.Register(clsid, factory.Get(), kRegisterSingleUse, &cookie), S_OK);
    EXPECT_EQ(table.GetClassObject(clsid, IClassFactory::kIid, found.PutVoid()), S_OK);
    EXPECT_EQ(table.GetClassObject(clsid, IClassFactory::kIid, found.PutVoid()), REGDB_E_CLASSNOTREG);
}

}  // namespace
}  // namespace mcom
