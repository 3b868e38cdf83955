// Engine messages to zelvikEvent: the field mappings, the text conversion, every sink in order,
// failing and vanished sinks, a source whose object has gone, and the newest object still alive
// as the receiver of the messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/mcom/mcom.h"
#include "src/win32/zelvik/com_logger.h"
#include "step_semaphore.h"
#include "tests/mcom/contract_fakes.h"

namespace {

using namespace mcom;
using velnor::zelvik::ComLogger;
using velnor::zelvik::EventSource;
using velnor::zelvik::LogMessage;
using velnor::zelvik::NewestObjectSink;

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MakeObject<fakes::Zelvik>(&container_), S_OK);
        source_ = std::make_shared<EventSource>(container_.Get());
        logger_ = std::make_shared<ComLogger>(source_);
    }

    Ptr<Object<fakes::EventSink>> Connect(uint32_t* cookie = nullptr) {
        Ptr<Object<fakes::EventSink>> sink;
        EXPECT_EQ(MakeObject<fakes::EventSink>(&sink), S_OK);
        uint32_t ignored = 0;
        EXPECT_EQ(source_->Point().Advise(sink->Identity(), cookie ? cookie : &ignored), S_OK);
        return sink;
    }

    static LogMessage Message(int level, int msgClass, int origin, std::string text = "t") {
        return LogMessage{level, msgClass, origin, 7, "file.xml", std::move(text)};
    }

    Ptr<Object<fakes::Zelvik>> container_;
    std::shared_ptr<EventSource> source_;
    std::shared_ptr<ComLogger> logger_;
};

TEST_F(EventsTest, LevelClassAndOriginAreMappedOntoTheEnums) {
    struct Case {
        int level, msgClass, origin;
        int32_t wantLevel, wantClass, wantOrigin;
    };
    const Case cases[] = {
        {0, 0, 0, mlDebug, mcSystem, moPReader},
        {1, 1, 1, mlInfo, mcAsas, moPChecker},
        {2, 2, 7, mlWarning, mcModule, moPDownloader},
        {3, 3, 8, mlError, mcCount, moPWriter},
        {4, 4, 9, mlFatal, mcSystem, moPReader},
        {5, -1, -1, mlError, mcSystem, moPReader},
        {-1, 99, 5, mlError, mcSystem, moDVReceiver},
    };
    auto sink = Connect();
    for (const Case& c : cases) logger_->Log(Message(c.level, c.msgClass, c.origin));
    ASSERT_EQ(sink->events.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sink->events[i].level, cases[i].wantLevel);
        EXPECT_EQ(sink->events[i].mclass, cases[i].wantClass);
        EXPECT_EQ(sink->events[i].origin, cases[i].wantOrigin);
        EXPECT_EQ(sink->events[i].code, 7);
        EXPECT_EQ(sink->events[i].filename, u"file.xml");
    }
}

TEST_F(EventsTest, TextsArriveAsTheirCharacters) {
    struct Case {
        std::string text;
        std::u16string want;
    };
    const Case cases[] = {
        {"\xC3\xA4nderung", u"\u00E4nderung"},    // UTF-8 a-umlaut: one character
        {"\xE4nderung", u"\u00E4nderung"},        // Latin-1 a-umlaut: unchanged
        {"Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DFe"},
        {"", u""},
    };
    auto sink = Connect();
    for (const Case& c : cases) logger_->Log(Message(1, 0, 0, c.text));
    ASSERT_EQ(sink->events.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sink->events[i].msg, cases[i].want) << i;
    // The file name crosses with the ANSI page as it is.
    logger_->Log(LogMessage{1, 0, 0, 0, "R\xE9ponse.xml", "x"});
    EXPECT_EQ(sink->events.back().filename, u"R\u00E9ponse.xml");
}

TEST_F(EventsTest, AFailingSinkDoesNotStopTheOthersAndItsErrorIsTheResult) {
    auto first = Connect();
    auto failing = Connect();
    failing->onEvent = [] { return E_UNEXPECTED; };
    auto last = Connect();
    Bstr file(u"f"), msg(u"m");
    EXPECT_EQ(source_->Fire(mlInfo, mcModule, moPSender, 1, file.Get(), msg.Get()), E_UNEXPECTED);
    logger_->Log(Message(1, 2, 4));
    EXPECT_EQ(first->events.size(), 2u);
    EXPECT_EQ(failing->events.size(), 2u);
    EXPECT_EQ(last->events.size(), 2u);
}

TEST_F(EventsTest, SinksAreCalledInListOrderAndAnEmptiedPlaceIsSkipped) {
    std::vector<int> order;
    uint32_t cookies[3];
    Ptr<Object<fakes::EventSink>> sinks[3];
    for (int i = 0; i < 3; ++i) {
        sinks[i] = Connect(&cookies[i]);
        sinks[i]->onEvent = [&order, i] {
            order.push_back(i);
            return S_OK;
        };
    }
    ASSERT_EQ(source_->Point().Unadvise(cookies[1]), S_OK);
    logger_->Log(Message(1, 0, 0));
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
}

TEST_F(EventsTest, AfterDetachNoMessageReachesAnySink) {
    auto sink = Connect();
    logger_->Log(Message(1, 0, 0));
    logger_->Detach();
    logger_->Log(Message(1, 0, 0));
    EXPECT_EQ(sink->events.size(), 1u);
}

TEST_F(EventsTest, AnEventBeingRaisedWhileTheSourceGoesEndsSafely) {
    // The sink blocks inside its call until the object dropped the source; the call then ends
    // on memory the logger still holds, and no later message is delivered.
    auto sink = Connect();
    std::atomic<bool> inside{false}, release{false};
    sink->onEvent = [&] {
        inside = true;
        while (!release) std::this_thread::yield();
        return S_OK;
    };
    std::thread worker([&] { logger_->Log(Message(1, 0, 0)); });
    while (!inside) std::this_thread::yield();
    logger_->Detach();
    source_->Point().DisconnectAll();
    source_.reset();
    release = true;
    worker.join();
    logger_->Log(Message(1, 0, 0));
    EXPECT_EQ(sink->Count(), 1u);
}

// One object as NewestObjectSink sees it: its source with a connected sink (after `first`, when
// given; none when `advised` is false), and its logger.
struct ObjectEvents {
    explicit ObjectEvents(IConnectionPointContainer* container, IUnknown* first = nullptr, bool advised = true)
        : source(std::make_shared<EventSource>(container)), logger(std::make_shared<ComLogger>(source)) {
        EXPECT_EQ(MakeObject<fakes::EventSink>(&sink), S_OK);
        uint32_t cookie = 0;
        if (first) {
            EXPECT_EQ(source->Point().Advise(first, &cookie), S_OK);
        }
        if (advised) Advise();
    }
    void Advise() { EXPECT_EQ(source->Point().Advise(sink->Identity(), &cookie), S_OK); }
    void Unadvise() { EXPECT_EQ(source->Point().Unadvise(cookie), S_OK); }
    // What the object does when it goes.
    void Go(NewestObjectSink& chain) {
        chain.Remove(logger.get());
        logger->Detach();
        source->Point().DisconnectAll();
    }

    std::shared_ptr<EventSource> source;
    std::shared_ptr<ComLogger> logger;
    Ptr<Object<fakes::EventSink>> sink;
    uint32_t cookie = 0;
};

TEST_F(EventsTest, TheNewestObjectStillAliveReceivesEachMessage) {
    // Steps: "+X" makes X and adds it; "0X" the same without a sink; "uX" X's sink is unadvised;
    // "aX" it is advised again; "gX" X's sink answers as one whose connection is gone; "-X" X goes;
    // "~X" X is detached without leaving the list; "xX" X's logger is freed without either;
    // ">X" a message arrives at X alone (">" at nobody, ">XY" at X, whose sink answered as gone,
    // then at Y).
    struct Case {
        const char* name;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"newest first, then back in order", {"+A", "+B", "+C", ">C", "-C", ">B", "-B", ">A", "-A", ">"}},
        {"a middle object goes", {"+A", "+B", "+C", "-B", ">C", "-C", ">A"}},
        {"the oldest goes while a newer lives", {"+A", "+B", "-A", ">B", "-B", ">"}},
        {"a new object after all went", {"+A", "-A", ">", "+B", ">B"}},
        {"a new object while older ones live", {"+A", "+B", "-B", ">A", "+C", ">C", "-C", ">A"}},
        {"detached but still listed", {"+A", "+B", "~B", ">A", ">A"}},
        {"freed without going", {"+A", "+B", "xB", ">A"}},
        // An object without a sink is passed over until it advises.
        {"a newer object never advised", {"+A", "0B", ">A", ">A", "-B", ">A"}},
        {"the newest advises later", {"+A", "0B", ">A", "aB", ">B", "uB", ">A"}},
        {"unadvised, then advised again", {"+A", "+B", "uB", ">A", "aB", ">B", "-B", ">A"}},
        {"the newest with a sink is not the newest", {"+A", "+B", "0C", ">B", "uB", ">A", "-A", ">", "aC", ">C"}},
        {"nobody has a sink", {"0A", "0B", ">", "aA", ">A"}},
        {"the newest's client is gone", {"+A", "+B", "gB", ">BA", ">BA", "-B", ">A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewestObjectSink chain;
        std::map<char, std::unique_ptr<ObjectEvents>> objects;
        std::map<char, size_t> expected;
        for (const std::string& step : c.steps) {
            SCOPED_TRACE(step);
            const char name = step.size() > 1 ? step[1] : 0;
            switch (step[0]) {
            case '+':
            case '0':
                objects[name] = std::make_unique<ObjectEvents>(container_.Get(), nullptr, step[0] == '+');
                chain.Add(objects[name]->logger);
                break;
            case 'u': objects[name]->Unadvise(); break;
            case 'a': objects[name]->Advise(); break;
            case 'g': objects[name]->sink->onEvent = [] { return RPC_E_SERVER_UNAVAILABLE; }; break;
            case '-': objects[name]->Go(chain); break;
            case '~': objects[name]->logger->Detach(); break;
            case 'x': objects[name]->logger.reset(); break;
            case '>':
                chain.Log(Message(1, 2, 4, step));
                for (char reached : step.substr(1)) ++expected[reached];
                break;
            }
            for (const auto& [key, object] : objects) EXPECT_EQ(object->sink->Count(), expected[key]) << key;
        }
    }
}

TEST_F(EventsTest, AMessageWhoseObjectGoesWhileItIsRaisedIsRaisedOnTheNextNewest) {
    // The event waits in the newest object's first sink while that object goes: its second sink
    // is never called, and the message is raised again on the object made before.
    Ptr<Object<fakes::EventSink>> held;  // the newest object's first sink, where the event waits
    ASSERT_EQ(MakeObject<fakes::EventSink>(&held), S_OK);
    std::atomic<bool> inside{false}, release{false};
    held->onEvent = [&] {
        inside = true;
        while (!release) std::this_thread::yield();
        return S_OK;
    };
    NewestObjectSink chain;
    ObjectEvents older(container_.Get()), newest(container_.Get(), held->Identity());
    chain.Add(older.logger);
    chain.Add(newest.logger);
    std::thread worker([&] { chain.Log(Message(1, 2, 4)); });
    while (!inside) std::this_thread::yield();
    newest.Go(chain);  // does not wait for the event in flight
    release = true;
    worker.join();
    EXPECT_EQ(held->Count(), 1u);
    EXPECT_EQ(newest.sink->Count(), 0u) << "a sink was called after its object went";
    EXPECT_EQ(older.sink->Count(), 1u) << "the message was lost in the hand-over";
    chain.Log(Message(1, 2, 4));
    EXPECT_EQ(older.sink->Count(), 2u);
}

TEST_F(EventsTest, MessagesWhileObjectsComeAndGoReachAnObjectEachAndTheLastTheOldest) {
    // One worker raises messages while two threads make and release objects; the oldest stays.
    // Every message reaches at least one object (each has a sink), and once they went the oldest
    // receives again.
    NewestObjectSink chain;
    ObjectEvents oldest(container_.Get());
    chain.Add(oldest.logger);
    constexpr int kMessages = 3000, kObjectsPerThread = 200;
    std::atomic<size_t> reached{0};
    std::atomic<bool> stop{false};
    oldest.sink->onEvent = [&] {
        ++reached;
        return S_OK;
    };
    auto churn = [&] {
        for (int i = 0; i < kObjectsPerThread && !stop; ++i) {
            ObjectEvents object(container_.Get());
            object.sink->onEvent = [&] {
                ++reached;
                return S_OK;
            };
            chain.Add(object.logger);
            std::this_thread::yield();
            object.Go(chain);
        }
    };
    std::thread worker([&] {
        for (int i = 0; i < kMessages; ++i) chain.Log(Message(1, 2, 4));
        stop = true;
    });
    std::thread first(churn), second(churn);
    first.join();
    second.join();
    worker.join();
    EXPECT_GE(reached.load(), static_cast<size_t>(kMessages)) << "messages were lost while objects went";
    const size_t before = oldest.sink->Count();
    chain.Log(Message(1, 2, 4));
    EXPECT_EQ(oldest.sink->Count(), before + 1);
}

// Warnings of the program log, for its lifetime.
class Warnings : public velnor::log::BaseLogger {
public:
    Warnings() : previous_(velnor::log::GetDefaultLogger()) { velnor::log::SetDefaultLogger(this); }
    ~Warnings() override { velnor::log::SetDefaultLogger(previous_); }
    bool Log(velnor::log::LogData* record) override {
        std::lock_guard lock(mutex_);
        if (record->level == velnor::log::kWarn) lines_.push_back(record->text.str());
        return true;
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    velnor::log::BaseLogger* previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The number of sinks connected to a point, as a client enumerates them.
size_t Connected(ConnectionPoint& point) {
    Ptr<IEnumConnections> connections;
    if (Failed(point.EnumConnections(connections.Put()))) return 0;
    size_t count = 0;
    ConnectData data;
    uint32_t fetched = 0;
    while (connections->Next(1, &data, &fetched) == S_OK && fetched == 1) {
        data.unknown->Release();
        ++count;
    }
    return count;
}

// Sinks of a client in a single-threaded apartment of "another process" (the other end of a
// socket pair): stalled, it has stopped pumping, as a frozen desktop program does; answering, it
// serves its calls until it goes.
class RemoteClient {
public:
    enum Mode { kStalled, kAnswering };
    RemoteClient(const std::shared_ptr<EventSource>& source, size_t sinks, Mode mode) : source_(source), sinks_(sinks) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        server_ = remoting::Connection::Start(ends[0], [source](const CLSID&, const IID& iid, void** out) {
            return source->Point().QueryInterface(iid, out);
        });
        std::promise<bool> advised;
        auto ready = advised.get_future();
        client_ = std::thread([this, mode, fd = ends[1], advised = std::move(advised)]() mutable {
            ApartmentScope apartment(ApartmentKind::kSingleThreaded);
            auto connection = remoting::Connection::Start(fd);
            Ptr<IConnectionPoint> point;
            bool ok = connection &&
                      Succeeded(connection->CreateObject(IID_NULL, IConnectionPoint::kIid, point.PutVoid()));
            for (auto& sink : sinks_) {
                uint32_t cookie = 0;
                ok = ok && Succeeded(MakeObject<fakes::EventSink>(&sink)) &&
                     Succeeded(point->Advise(sink->Identity(), &cookie));
            }
            advised.set_value(ok);
            auto resumed = resume_.get_future();
            if (mode == kAnswering) {
                while (resumed.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    WaitForIncomingCalls(std::chrono::milliseconds(20));
            }
            resumed.wait();  // pumps nothing meanwhile, unless it answers
            if (connection) connection->Close();
            sinks_.clear();
        });
        advised_ = server_ && ready.get();
    }
    ~RemoteClient() {
        if (!client_.joinable()) return;
        resume_.set_value();
        client_.join();
        if (server_) server_->Close();
    }
    bool Advised() const { return advised_; }
    // The texts of the events the first sink received so far.
    std::vector<std::u16string> Received() {
        std::vector<std::u16string> texts;
        std::lock_guard lock(sinks_[0]->mutex);
        for (const auto& event : sinks_[0]->events) texts.push_back(event.msg);
        return texts;
    }

    // The connection point handed to the client goes on a thread of its own: wait for it before
    // the source does.
    static void AwaitLastReference(IUnknown* container) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            container->AddRef();
            if (container->Release() == 1 || std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::shared_ptr<EventSource> source_;
    std::vector<Ptr<Object<fakes::EventSink>>> sinks_;  // the client's, made by its thread
    std::shared_ptr<remoting::Connection> server_;
    std::promise<void> resume_;
    std::thread client_;
    bool advised_ = false;
};

TEST_F(EventsTest, ASinkThatStopsAnsweringIsDisconnectedOrCancelEndsTheWait) {
    struct Case {
        const char* name;
        bool cancel;
    };
    for (const Case& c : {Case{"limit missed", false}, Case{"cancel requested", true}}) {
        SCOPED_TRACE(c.name);
        EventSource::SetEventCallLimit(c.cancel ? std::chrono::milliseconds(120000) : std::chrono::milliseconds(200));
        auto source = std::make_shared<EventSource>(container_.Get());
        EventSource::SetEventCallLimit(EventSource::kEventCallLimit);
        ComLogger logger(source);
        {
            // Three sinks of that client: one missed limit disconnects them all.
            constexpr size_t kStalledSinks = 3;
            RemoteClient stalled(source, kStalledSinks, RemoteClient::kStalled);
            ASSERT_TRUE(stalled.Advised());
            Ptr<Object<fakes::EventSink>> local;  // of this process, after the stalled one
            ASSERT_EQ(MakeObject<fakes::EventSink>(&local), S_OK);
            uint32_t localCookie = 0;
            ASSERT_EQ(source->Point().Advise(local->Identity(), &localCookie), S_OK);
            Warnings warnings;
            std::thread canceller;
            if (c.cancel) canceller = std::thread([] { velnor::zelvik::CancelRequested = true; });
            logger.Log(Message(1, 0, 0));
            if (canceller.joinable()) canceller.join();
            velnor::zelvik::CancelRequested = false;
            EXPECT_EQ(local->Count(), 1u) << "the step did not go on to the next sink";
            const size_t fetched = Connected(source->Point());
            std::vector<std::string> logged = warnings.Lines();
            if (c.cancel) {
                EXPECT_EQ(fetched, kStalledSinks + 1) << "a cancel disconnected the sinks";
                EXPECT_TRUE(logged.empty());
            } else {
                EXPECT_EQ(fetched, 1u) << "a frozen sink is still connected";
                ASSERT_EQ(logged.size(), kStalledSinks);
                EXPECT_NE(
                    logged[0].find("[EventSource::Fire][event sink 1 did not answer within 200 ms and was disconnected]"),
                    std::string::npos)
                    << logged[0];
                for (size_t i = 1; i < kStalledSinks; ++i)
                    EXPECT_NE(logged[i].find("[EventSource::Fire][event sink " + std::to_string(i + 1) +
                                             " was disconnected with event sink 1, which its client did not answer]"),
                              std::string::npos)
                        << logged[i];
            }
        }
        RemoteClient::AwaitLastReference(container_->Identity());
    }
}

TEST_F(EventsTest, WhenTheNewestObjectsSinksAreDroppedTheObjectBeforeReceivesTheEvents) {
    // The newest object's client has stopped answering: the message during which its sinks are
    // dropped, and every one after it, reach the object made before; the stalled object, alive
    // and without a sink now, is passed over.
    NewestObjectSink chain;
    ObjectEvents older(container_.Get());
    chain.Add(older.logger);
    EventSource::SetEventCallLimit(std::chrono::milliseconds(200));
    auto stalledSource = std::make_shared<EventSource>(container_.Get());
    EventSource::SetEventCallLimit(EventSource::kEventCallLimit);
    auto stalledLogger = std::make_shared<ComLogger>(stalledSource);
    {
        RemoteClient stalled(stalledSource, 2, RemoteClient::kStalled);
        ASSERT_TRUE(stalled.Advised());
        chain.Add(stalledLogger);
        Warnings warnings;  // the drop is logged
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) chain.Log(Message(1, 2, 4));
        EXPECT_EQ(older.sink->Count(), 20u) << "messages of the stalled object's time were lost";
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
            << "each message waited for the stalled client";
        EXPECT_EQ(Connected(stalledSource->Point()), 0u);
        // The stalled object's client advises again: it is the newest with a sink once more.
        ObjectEvents readvised(container_.Get());
        chain.Add(readvised.logger);
        chain.Log(Message(1, 2, 4));
        EXPECT_EQ(readvised.sink->Count(), 1u);
        EXPECT_EQ(older.sink->Count(), 20u);
        readvised.Go(chain);
        chain.Remove(stalledLogger.get());
        stalledLogger->Detach();
        stalledSource->Point().DisconnectAll();
    }
    RemoteClient::AwaitLastReference(container_->Identity());
}

TEST_F(EventsTest, AfterACancelTheMessagesTheStalledNewestObjectMissesReachTheObjectBefore) {
    // A pass's client made the older object; a newer object's client has stopped answering, its
    // sinks still within their limit, when another client cancels the pass. The calls to the
    // stalled client stop waiting and reach nobody: every message from then on, the pass's end
    // among them, goes to the older object's client, in this process or over a connection.
    struct Case {
        const char* name;
        bool olderOverConnection;
    };
    for (const Case& c : {Case{"older client in this process", false}, Case{"older client over a connection", true}}) {
        SCOPED_TRACE(c.name);
        NewestObjectSink chain;
        // Far longer than the test waits: no sink is dropped for its limit meanwhile.
        EventSource::SetEventCallLimit(std::chrono::seconds(60));
        auto olderSource = std::make_shared<EventSource>(container_.Get());
        auto stalledSource = std::make_shared<EventSource>(container_.Get());
        EventSource::SetEventCallLimit(EventSource::kEventCallLimit);
        auto olderLogger = std::make_shared<ComLogger>(olderSource);
        auto stalledLogger = std::make_shared<ComLogger>(stalledSource);
        {
            std::unique_ptr<RemoteClient> olderClient;
            Ptr<Object<fakes::EventSink>> olderSink;
            if (c.olderOverConnection) {
                olderClient = std::make_unique<RemoteClient>(olderSource, 1, RemoteClient::kAnswering);
                ASSERT_TRUE(olderClient->Advised());
            } else {
                ASSERT_EQ(MakeObject<fakes::EventSink>(&olderSink), S_OK);
                uint32_t cookie = 0;
                ASSERT_EQ(olderSource->Point().Advise(olderSink->Identity(), &cookie), S_OK);
            }
            auto olderReceived = [&] {
                if (olderClient) return olderClient->Received();
                std::vector<std::u16string> texts;
                std::lock_guard lock(olderSink->mutex);
                for (const auto& event : olderSink->events) texts.push_back(event.msg);
                return texts;
            };
            chain.Add(olderLogger);
            RemoteClient stalled(stalledSource, 2, RemoteClient::kStalled);
            ASSERT_TRUE(stalled.Advised());
            chain.Add(stalledLogger);

            std::thread canceller([] { velnor::zelvik::CancelRequested = true; });
            chain.Log(Message(1, 2, 4, "cancelled"));
            canceller.join();
            for (const char* text : {"file 1 left", "file 2 left", "pass end"}) chain.Log(Message(1, 2, 4, text));
            const std::vector<std::u16string> want = {u"cancelled", u"file 1 left", u"file 2 left", u"pass end"};
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (olderReceived().size() < want.size() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            velnor::zelvik::CancelRequested = false;
            EXPECT_EQ(olderReceived(), want) << "the pass's last messages went to the stalled client alone";
            EXPECT_EQ(Connected(stalledSource->Point()), 2u) << "the stalled sinks were dropped, not passed over";

            for (const auto& logger : {olderLogger, stalledLogger}) {
                chain.Remove(logger.get());
                logger->Detach();
            }
            olderSource->Point().DisconnectAll();
            stalledSource->Point().DisconnectAll();
        }
        RemoteClient::AwaitLastReference(container_->Identity());
    }
}

}  // namespace
