// Connection points: finding them, Advise with cookies, Unadvise, raising events, and changes of
// the sink list while events are raised on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "contract_fakes.h"
#include "platform/mcom/call_chain.h"

namespace mcom {
namespace {

using fakes::EventSink;

// Each test gets a new Zelvik object and its event connection point, found through
// IConnectionPointContainer, so cookies start afresh in every test.
class ConnectionPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MakeObject<fakes::Zelvik>(&object), S_OK);
        Ptr<IConnectionPointContainer> container;
        ASSERT_EQ(object->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid()), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(IID__IZelvikEvents, point.Put()), S_OK);
    }
    Ptr<Object<EventSink>> NewSink() {
        Ptr<Object<EventSink>> sink;
        EXPECT_EQ(MakeObject<EventSink>(&sink), S_OK);
        return sink;
    }
    // Returns the cookie that Advise hands out; a failed Advise is reported through EXPECT_EQ and
    // yields 0.
    uint32_t Connect(Object<EventSink>* sink) {
        uint32_t cookie = 0;
        EXPECT_EQ(point->Advise(sink->Identity(), &cookie), S_OK);
        return cookie;
    }
    // Raises one event with fixed values and returns the result that the object's Fire builds from
    // the sinks' answers.
    HRESULT Fire(int32_t code = 1) { return object->Fire(mlInfo, mcSystem, moPSender, code, u"f.xml", u"text"); }

    Ptr<Object<fakes::Zelvik>> object;
    Ptr<IConnectionPoint> point;
};

TEST_F(ConnectionPointTest, ContainerOffersTheEventAndPropertyNotifyPoints) {
    Ptr<IConnectionPointContainer> container;
    ASSERT_EQ(point->GetConnectionPointContainer(container.Put()), S_OK);
    EXPECT_TRUE(SameObject(container.Get(), object->Identity()));
    IID iid;
    ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID__IZelvikEvents);
    Ptr<IConnectionPoint> notify;
    EXPECT_EQ(container->FindConnectionPoint(IPropertyNotifySink::kIid, notify.Put()), S_OK);
    // Asking for an interface that has no connection point must fail, and the test expects notify
    // to be empty afterwards even though it held a point before.
    EXPECT_EQ(container->FindConnectionPoint(IID_IZelvik, notify.Put()), CONNECT_E_NOCONNECTION);
    EXPECT_FALSE(notify);

    Ptr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.Put()), S_OK);
    IConnectionPoint* found[3] = {};
    uint32_t fetched = 0;
    // Asking for three with only two points gives S_FALSE and fetched 2. The events point comes
    // first because the Zelvik constructor adds it first. Each returned pointer carries a
    // reference, released below.
    EXPECT_EQ(points->Next(3, found, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(found[0], point.Get());
    for (uint32_t i = 0; i < fetched; ++i) found[i]->Release();
}

TEST_F(ConnectionPointTest, AdviseRefusesSinksWithoutTheInterface) {
    Ptr<Object<fakes::DispatchOnlySink>> dispatchOnly;
    ASSERT_EQ(MakeObject<fakes::DispatchOnlySink>(&dispatchOnly), S_OK);
    uint32_t cookie = 77;
    EXPECT_EQ(point->Advise(dispatchOnly->Identity(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    auto sink = NewSink();
    EXPECT_EQ(point->Advise(sink->Identity(), nullptr), E_POINTER);
}

// Cookies are 1-based slot numbers. After cookies 1 to 3 and Unadvise(2), slot 2 is empty and the
// next Advise fills it again, while 0 and 4 name no connection.
TEST_F(ConnectionPointTest, CookiesNamePlacesThatAreReused) {
    auto a = NewSink();
    auto b = NewSink();
    auto c = NewSink();
    EXPECT_EQ(Connect(a.Get()), 1u);
    EXPECT_EQ(Connect(b.Get()), 2u);
    EXPECT_EQ(Connect(c.Get()), 3u);
    EXPECT_EQ(point->Unadvise(2), S_OK);
    EXPECT_EQ(point->Unadvise(2), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(4), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(Fire(), S_OK);
    EXPECT_EQ(a->events.size(), 1u);
    EXPECT_EQ(b->events.size(), 0u);
    EXPECT_EQ(c->events.size(), 1u);
    auto d = NewSink();
    EXPECT_EQ(Connect(d.Get()), 2u);  // the empty place

    Ptr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.Put()), S_OK);
    ConnectData data[4];
    uint32_t fetched = 0;
    // The enumerator walks the slots in order, so the sink in slot 2 comes second of three.
    EXPECT_EQ(connections->Next(4, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    EXPECT_EQ(data[1].cookie, 2u);
    EXPECT_TRUE(SameObject(data[1].unknown, d->Identity()));
    for (uint32_t i = 0; i < fetched; ++i) data[i].unknown->Release();
}

// Every sink is called even when an earlier one fails. Fire returns the last failure:
// E_ACCESSDENIED from c, then E_FAIL from a once c succeeds.
TEST_F(ConnectionPointTest, EventsReachSinksInListOrderAndFailuresDoNotStopThem) {
    std::vector<int> order;
    auto a = NewSink();
    auto b = NewSink();
    auto c = NewSink();
    a->onEvent = [&] { order.push_back(1); return E_FAIL; };
    b->onEvent = [&] { order.push_back(2); return S_OK; };
    c->onEvent = [&] { order.push_back(3); return E_ACCESSDENIED; };
    Connect(a.Get());
    Connect(b.Get());
    Connect(c.Get());
    // A null file name reaches the sink as an empty string.
    EXPECT_EQ(object->Fire(mlWarning, mcModule, moDVChecker, 42, nullptr, u"\u00E4"), E_ACCESSDENIED);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(b->events.size(), 1u);
    EXPECT_EQ(b->events[0].level, mlWarning);
    EXPECT_EQ(b->events[0].mclass, mcModule);
    EXPECT_EQ(b->events[0].origin, moDVChecker);
    EXPECT_EQ(b->events[0].code, 42);
    EXPECT_EQ(b->events[0].filename, u"");
    EXPECT_EQ(b->events[0].msg, u"\u00E4");
    c->onEvent = nullptr;
    EXPECT_EQ(Fire(), E_FAIL);  // the last sink that failed
}

TEST_F(ConnectionPointTest, ConnectionsHoldTheirSinksUntilUnadviseOrTheObjectGoes) {
    auto sink = NewSink();
    uint32_t cookie = Connect(sink.Get());
    // The test's Ptr, the connection's hold and this AddRef make 3; after Unadvise only two
    // remain.
    EXPECT_EQ(sink->AddRef(), 3u);  // the test, the connection, this AddRef
    sink->Release();
    point->Unadvise(cookie);
    EXPECT_EQ(sink->AddRef(), 2u);
    sink->Release();

    Connect(sink.Get());
    // Dropping the point and the object releases the connection as well, leaving the test's
    // reference and the AddRef.
    point.Reset();
    object.Reset();
    EXPECT_EQ(sink->AddRef(), 2u);  // released with the object
    sink->Release();
}

TEST_F(ConnectionPointTest, DisconnectAllDetachesEverySink) {
    auto sink = NewSink();
    Connect(sink.Get());
    object->events.DisconnectAll();
    EXPECT_EQ(Fire(), S_OK);
    EXPECT_TRUE(sink->events.empty());
}

// An Unadvise from inside the sink's own call must return. The first sink then sees only the first
// event, while the second sink sees both.
TEST_F(ConnectionPointTest, SinkMayDisconnectItselfWhileCalled) {
    auto first = NewSink();
    auto second = NewSink();
    uint32_t cookie = Connect(first.Get());
    Connect(second.Get());
    first->onEvent = [&] { return point->Unadvise(cookie); };
    EXPECT_EQ(Fire(), S_OK);
    EXPECT_EQ(Fire(), S_OK);
    EXPECT_EQ(first->events.size(), 1u);
    EXPECT_EQ(second->events.size(), 2u);
}

// The disconnect arrives on another thread but belongs to the call chain of the event (a client
// that disconnects from inside its handler, served on a call thread of the server).
TEST_F(ConnectionPointTest, DisconnectOfTheSameCallChainFromAnotherThread) {
    auto sink = NewSink();
    uint32_t cookie = Connect(sink.Get());
    // The nested thread carries the event's call chain, so its Unadvise counts as part of the
    // running event call. If it waited for that call the way the next test requires, the join
    // would never return.
    sink->onEvent = [&] {
        uint64_t chain = CurrentCallChain();
        HRESULT hr = E_UNEXPECTED;
        std::thread nested([&] {
            ScopedCallChain scope(chain);
            hr = point->Unadvise(cookie);
        });
        nested.join();
        return hr;
    };
    EXPECT_EQ(Fire(), S_OK);
    EXPECT_EQ(Fire(), S_OK);
    EXPECT_EQ(sink->events.size(), 1u);
}

// Two latches pin the sink inside its call. Unadvise on another thread must block until that call
// ends, which callEnded and the 30 ms check of unadvised both confirm.
TEST_F(ConnectionPointTest, UnadviseWaitsForARunningCallIntoTheSink) {
    auto sink = NewSink();
    uint32_t cookie = Connect(sink.Get());
    std::latch entered(1);
    std::latch release(1);
    std::atomic<bool> callEnded{false};
    sink->onEvent = [&] {
        entered.count_down();
        release.wait();
        callEnded = true;
        return S_OK;
    };
    std::thread firing([&] { Fire(); });
    entered.wait();
    std::atomic<bool> unadvised{false};
    std::thread disconnecting([&] {
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
        EXPECT_TRUE(callEnded.load()) << "Unadvise returned while the sink was still being called";
        unadvised = true;
    });
    // Give Unadvise the chance to return too early; it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(unadvised.load());
    release.count_down();
    firing.join();
    disconnecting.join();
    EXPECT_TRUE(unadvised.load());
    // After the disconnect, a further Fire must not reach the sink, so the count stays at 1.
    sink->onEvent = nullptr;
    Fire();
    EXPECT_EQ(sink->Count(), 1u);
}

// Advise and Unadvise on several threads while others raise events: no sink is called after its
// Unadvise has returned, and nothing is lost or freed twice (ThreadSanitizer runs this).
TEST_F(ConnectionPointTest, AdviseAndUnadviseWhileEventsAreRaised) {
    // Two threads fire without pause while four threads each run 300 Advise/Unadvise rounds. A
    // sink called after its Unadvise has returned counts as a late call.
    constexpr int kRounds = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) Fire();
        });
    }
    std::vector<std::thread> changers;
    for (int t = 0; t < 4; ++t) {
        changers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto sink = NewSink();
                // The flag is captured by shared_ptr, so a late call after this loop turn ends
                // still reads a live flag.
                auto disconnected = std::make_shared<std::atomic<bool>>(false);
                sink->onEvent = [&, disconnected] {
                    if (disconnected->load()) ++lateCalls;
                    ++delivered;
                    return S_OK;
                };
                uint32_t cookie = 0;
                ASSERT_EQ(point->Advise(sink->Identity(), &cookie), S_OK);
                std::this_thread::yield();
                ASSERT_EQ(point->Unadvise(cookie), S_OK);
                // The flag is set only after Unadvise returns, so any call that sees it true came
                // too late.
                disconnected->store(true);
            }
        });
    }
    for (auto& changer : changers) changer.join();
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(lateCalls.load(), 0);
    Ptr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.Put()), S_OK);
    ConnectData data;
    // A null fetched pointer is allowed when asking for a single element; S_FALSE with nothing
    // fetched shows that every slot was freed.
    EXPECT_EQ(connections->Next(1, &data, nullptr), S_FALSE);  // every place is empty again
    // Reports the delivery count in the test's output for information only; nothing asserts on it.
    RecordProperty("delivered", delivered.load());
}

}  // namespace
}  // namespace mcom
