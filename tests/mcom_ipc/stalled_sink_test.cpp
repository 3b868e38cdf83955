// Events into sinks of clients that do not answer: a single-threaded client that has stopped
// pumping (so nothing reads its connection), one that also lets a big event fill its socket, a
// wait given up on request, and a client that is gone. Both ends run in this process over a
// socket pair; the raising thread must come back within the sink's limit every time.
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
    HRESULT want;           // what the raising gets back
    bool dropped;           // the sink is disconnected
    bool connectionStays;   // the server's end of the connection is still open
};

TEST(StalledSink, EventRaisingComesBackAndOnlyAMissedLimitDisconnects) {
    const Case cases[] = {
        {"stalled client", 16, false, false, RPC_E_TIMEOUT, true, true},
        {"stalled client, socket full", 1u << 20, false, false, RPC_E_TIMEOUT, true, false},
        {"wait given up", 16, true, false, RPC_E_CALL_CANCELED, false, true},
        {"client gone", 16, false, true, RPC_E_SERVER_UNAVAILABLE, false, false},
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
                         Succeeded(MakeObject<fakes::EventSink>(&sink)) &&
                         Succeeded(point->Advise(sink->Identity(), &cookie));
            if (ready && c.clientGone) connection->Close();
            advised.set_value();
            resume.get_future().wait();  // pumps nothing meanwhile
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

        std::u16string text(c.textLength, u'e');
        HRESULT hr = object->Fire(mlInfo, mcModule, moPSender, 1, u"a.xml", text.c_str());
        EXPECT_EQ(hr, c.want);
        EXPECT_EQ(local->Count(), 1u) << "the later sink was skipped";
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
