// Engine messages to zelvikEvent: the field mappings, the text conversion, every sink in order,
// failing and vanished sinks, and a source whose object has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>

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

TEST_F(EventsTest, ASinkThatStopsAnsweringIsDisconnectedOrCancelEndsTheWait) {
    // The sink lives in a single-threaded apartment of "another process" (the other end of a
    // socket pair) that has stopped pumping, as a frozen desktop program does.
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
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        auto server = remoting::Connection::Start(ends[0], [&](const CLSID&, const IID& iid, void** out) {
            return source->Point().QueryInterface(iid, out);
        });
        ASSERT_TRUE(server);
        std::promise<bool> advised;
        std::promise<void> resume;
        // Three sinks of that client: one missed limit disconnects them all.
        constexpr size_t kStalledSinks = 3;
        std::thread client([&, fd = ends[1]] {
            ApartmentScope apartment(ApartmentKind::kSingleThreaded);
            auto connection = remoting::Connection::Start(fd);
            Ptr<IConnectionPoint> point;
            Ptr<Object<fakes::EventSink>> sinks[kStalledSinks];
            bool ready = connection &&
                         Succeeded(connection->CreateObject(IID_NULL, IConnectionPoint::kIid, point.PutVoid()));
            for (auto& sink : sinks) {
                uint32_t cookie = 0;
                ready = ready && Succeeded(MakeObject<fakes::EventSink>(&sink)) &&
                        Succeeded(point->Advise(sink->Identity(), &cookie));
            }
            advised.set_value(ready);
            resume.get_future().wait();  // pumps nothing meanwhile
            if (connection) connection->Close();
        });
        ASSERT_TRUE(advised.get_future().get());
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
        Ptr<IEnumConnections> connections;
        ASSERT_EQ(source->Point().EnumConnections(connections.Put()), S_OK);
        ConnectData data[kStalledSinks + 1];
        uint32_t fetched = 0;
        connections->Next(kStalledSinks + 1, data, &fetched);
        for (uint32_t i = 0; i < fetched; ++i) data[i].unknown->Release();
        std::vector<std::string> logged = warnings.Lines();
        if (c.cancel) {
            EXPECT_EQ(fetched, kStalledSinks + 1) << "a cancel disconnected the sinks";
            EXPECT_TRUE(logged.empty());
        } else {
            EXPECT_EQ(fetched, 1u) << "a frozen sink is still connected";
            ASSERT_EQ(logged.size(), kStalledSinks);
            EXPECT_NE(logged[0].find("[EventSource::Fire][event sink 1 did not answer within 200 ms and was disconnected]"),
                      std::string::npos)
                << logged[0];
            for (size_t i = 1; i < kStalledSinks; ++i)
                EXPECT_NE(logged[i].find("[EventSource::Fire][event sink " + std::to_string(i + 1) +
                                         " was disconnected with event sink 1, which its client did not answer]"),
                          std::string::npos)
                    << logged[i];
        }
        resume.set_value();
        client.join();
        server->Close();
        // The connection point handed to the client goes on a thread of its own: wait for it
        // before the source does.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            container_->AddRef();
            if (container_->Release() == 1 || std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace
