// Events into sinks of clients that do not answer: a single-threaded client that has stopped
// pumping (so nothing reads its connection), one that also lets a big event fill its socket, a
// wait given up on request, and a client that is gone; and a client that answers with the code of
// a given-up wait. Both ends run in this process over a socket pair; the raising thread must come
// back within the sink's limit every time, and only a client that answered counts as reached.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/mcom/mcom.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "tests/mcom/contract_fakes.h"

namespace {

using namespace mcom;

constexpr CLSID kServed = MakeGuid("{3C5E7A91-2B4D-4F60-8A1C-9D0E2F3B4A57}");

struct Case {
    const char* name;
    size_t textLength;      // of the event's message
    bool abandon;           // the wait is given up on (as Cancel does)
    bool clientGone;        // the client closes its end before the event
    bool answers;           // the client pumps, and its sink answers RPC_E_CALL_CANCELED itself
    HRESULT want;           // what the raising gets back
    bool dropped;           // the sink is disconnected
    bool connectionStays;   // the server's end of the connection is still open
    size_t remoteReached;   // whether the client's sink counts as one that took the event
};

TEST(StalledSink, EventRaisingComesBackAndOnlyAMissedLimitDisconnects) {
    const Case cases[] = {
        {"stalled client", 16, false, false, false, RPC_E_TIMEOUT, true, true, 0},
        {"stalled client, socket full", 1u << 20, false, false, false, RPC_E_TIMEOUT, true, false, 0},
        {"wait given up", 16, true, false, false, RPC_E_CALL_CANCELED, false, true, 0},
        {"client gone", 16, false, true, false, RPC_E_SERVER_UNAVAILABLE, false, false, 0},
        {"client answers with the given-up code", 16, false, false, true, RPC_E_CALL_CANCELED, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        Ptr<Object<fakes::Zelvik>> object;
        ASSERT_EQ(MakeObject<fakes::Zelvik>(&object), S_OK);
        auto server = remoting::Connection::Start(ends[0], [&](const CLSID&, const IID& iid, void** out) {
            return object->QueryInterface(iid, out);
        });
        ASSERT_TRUE(server);

        // The client: a single-threaded apartment that advises a sink and then stops pumping.
        std::promise<void> advised;
        std::promise<void> resume;
        std::atomic<size_t> lateEvents{0};
        std::atomic<bool> stillCalls{false};
        std::thread client([&, fd = ends[1]] {
            ApartmentScope apartment(ApartmentKind::kSingleThreaded);
            auto connection = remoting::Connection::Start(fd);
            Ptr<IZelvik> remote;
            Ptr<IConnectionPointContainer> container;
            Ptr<IConnectionPoint> point;
            Ptr<Object<fakes::EventSink>> sink;
            uint32_t cookie = 0;
            bool ready = connection && Succeeded(connection->CreateObject(kServed, IID_IZelvik, remote.PutVoid())) &&
                         Succeeded(remote.As(&container)) &&
                         Succeeded(container->FindConnectionPoint(IID__IZelvikEvents, point.Put())) &&
                         Succeeded(MakeObject<fakes::EventSink>(&sink));
            if (ready && c.answers) sink->onEvent = [] { return RPC_E_CALL_CANCELED; };
            ready = ready && Succeeded(point->Advise(sink->Identity(), &cookie));
            if (ready && c.clientGone) connection->Close();
            advised.set_value();
            auto resumed = resume.get_future();
            if (ready && c.answers) {
                while (resumed.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    WaitForIncomingCalls(std::chrono::milliseconds(20));
            }
            resumed.wait();  // pumps nothing meanwhile, unless it answers
            if (!ready || c.clientGone || !c.connectionStays) return;
            // Back to work: the late event arrives; what is still connected still works.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (sink->Count() == 0 && std::chrono::steady_clock::now() < end)
                WaitForIncomingCalls(std::chrono::milliseconds(20));
            lateEvents = sink->Count();
            Bstr text;
            stillCalls = connection->IsOpen() && remote->get_session(text.Put()) == S_OK;
            connection->Close();
        });
        advised.get_future().wait();
        if (c.clientGone) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (server->IsOpen() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A sink of this process after the remote one: it gets the event all the same.
        Ptr<Object<fakes::EventSink>> local;
        ASSERT_EQ(MakeObject<fakes::EventSink>(&local), S_OK);
        uint32_t localCookie = 0;
        ASSERT_EQ(object->events.Advise(local->Identity(), &localCookie), S_OK);

        std::vector<uint32_t> dropped;
        std::atomic<int> asked{0};
        ConnectionPoint::SinkLimit limit;
        // A limit the raising must not wait for where it is not the cause.
        limit.perCall = c.want == RPC_E_TIMEOUT ? std::chrono::milliseconds(200) : std::chrono::seconds(120);
        if (c.abandon) limit.abandon = [&] { return ++asked > 2; };  // once the call has waited a while
        limit.onDropped = [&](uint32_t cookie) { dropped.push_back(cookie); };
        object->events.SetSinkLimit(limit);

        const Bstr text(std::u16string(c.textLength, u'e')), file(u"a.xml");
        size_t reached = 0;
        HRESULT hr = object->events.ForEachSink<_IZelvikEvents>(
            [&](_IZelvikEvents* sink) { return sink->zelvikEvent(mlInfo, mcModule, moPSender, 1, file.Get(), text.Get()); },
            &reached);
        EXPECT_EQ(hr, c.want);
        EXPECT_EQ(local->Count(), 1u) << "the later sink was skipped";
        EXPECT_EQ(reached, c.remoteReached + 1) << "the sinks that took the event were miscounted";
        EXPECT_EQ(dropped.size(), c.dropped ? 1u : 0u);
        if (c.dropped && !dropped.empty()) {
            EXPECT_EQ(dropped[0], 1u);
        }
        EXPECT_EQ(server->IsOpen(), c.connectionStays);
        // A second event: a disconnected sink is not asked again.
        if (c.dropped) {
            EXPECT_EQ(object->Fire(mlInfo, mcModule, moPSender, 2, u"b.xml", u"next"), S_OK);
            EXPECT_EQ(local->Count(), 2u);
        }
        resume.set_value();
        client.join();
        if (c.connectionStays) {
            EXPECT_EQ(lateEvents.load(), 1u) << "the late event did not arrive";
            EXPECT_TRUE(stillCalls.load()) << "the client's calls no longer work";
        }
        server->Close();
    }
}

}  // namespace
