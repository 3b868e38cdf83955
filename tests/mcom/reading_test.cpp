// Who reads a connection: a raw peer on the other end of a socket pair trickles frames, or sends
// several in one piece, and the connection's end must neither stall nor mix them up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/mcom/mcom.h"
#include "platform/mcom/wire.h"

namespace mcom {
namespace {

using Clock = std::chrono::steady_clock;
constexpr CLSID kSomeClass = MakeGuid("{5A0C3E19-7B2D-4F61-9E84-2C7D1B0A6F35}");

struct SocketPair {
    int ours = -1;
    int theirs = -1;  // handed to the connection
    SocketPair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            theirs = ends[0];
            ours = ends[1];
        }
    }
    ~SocketPair() {
        if (ours >= 0) ::close(ours);
    }
};

// The next whole frame from fd, decoded; false at the end or after 20 s.
bool ReadFrame(int fd, wire::Message* message) {
    std::string bytes;
    size_t need = wire::kHeaderSize;
    auto end = Clock::now() + std::chrono::seconds(20);
    while (bytes.size() < need) {
        pollfd ready{fd, POLLIN, 0};
        if (Clock::now() > end || ::poll(&ready, 1, 100) < 0) return false;
        if (ready.revents == 0) continue;
        char piece[4096];
        ssize_t n = ::recv(fd, piece, std::min(sizeof piece, need - bytes.size()), 0);
        if (n <= 0) return false;
        bytes.append(piece, static_cast<size_t>(n));
        if (bytes.size() == wire::kHeaderSize) {
            wire::Header header;
            if (!wire::DecodeHeader({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &header))
                return false;
            need += header.bodySize;
        }
    }
    return wire::DecodeBody(
        {reinterpret_cast<const uint8_t*>(bytes.data()) + wire::kHeaderSize, bytes.size() - wire::kHeaderSize},
        message);
}

bool SendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string ReplyFrame(uint64_t request, HRESULT hr) {
    wire::Message reply;
    reply.type = wire::MessageType::kReply;
    reply.request = request;
    reply.hr = hr;
    return wire::EncodeFrame(reply);
}

std::string CreateFrame(uint64_t request) {
    wire::Message create;
    create.type = wire::MessageType::kCreate;
    create.request = request;
    create.clsid = kSomeClass;
    create.iid = IUnknown::kIid;
    return wire::EncodeFrame(create);
}

TEST(Reading, ReplyTrickledByteByByteNeverStopsTheApartmentsThread) {
    // The apartment's thread waits for its reply while the peer sends it one byte at a time; after
    // each byte, work posted to the apartment must still run on that thread.
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    std::promise<std::shared_ptr<apartment_detail::Apartment>> apartmentOf;
    std::atomic<int> ran{0};
    std::promise<HRESULT> outcome;
    std::thread client([&] {
        ApartmentScope apartment(ApartmentKind::kSingleThreaded);
        auto connection = remoting::Connection::Start(pair.theirs);
        apartmentOf.set_value(apartment_detail::CurrentSingleThreaded());
        Ptr<IUnknown> object;
        outcome.set_value(connection ? connection->CreateObject(kSomeClass, IUnknown::kIid, object.PutVoid())
                                     : E_UNEXPECTED);
        if (connection) connection->Close();
    });
    auto apartment = apartmentOf.get_future().get();
    ASSERT_TRUE(apartment);
    wire::Message request;
    ASSERT_TRUE(ReadFrame(pair.ours, &request));
    EXPECT_EQ(request.type, wire::MessageType::kCreate);
    const std::string reply = ReplyFrame(request.request, CLASS_E_CLASSNOTAVAILABLE);
    auto result = outcome.get_future();
    for (size_t i = 0; i < reply.size(); ++i) {
        ASSERT_TRUE(SendAll(pair.ours, reply.substr(i, 1)));
        // With the last byte the call returns and the apartment may end at once.
        if (i + 1 == reply.size()) break;
        int before = ran.load();
        ASSERT_TRUE(apartment->Post([&] { ++ran; }));
        auto end = Clock::now() + std::chrono::seconds(20);
        while (ran.load() == before && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(ran.load(), before) << "the apartment's thread stopped after byte " << i;
        ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered early";
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), CLASS_E_CLASSNOTAVAILABLE);
    client.join();
}

TEST(Reading, RequestsArrivingInOnePieceRunAtOnceWhileTheFirstStillRuns) {
    // Three requests in one send: the first blocks in the server until the test lets it go; the
    // other two are answered meanwhile, each on a thread of its own.
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    std::atomic<int> calls{0};
    auto connection = remoting::Connection::Start(pair.theirs, [&](const CLSID&, const IID&, void** out) -> HRESULT {
        *out = nullptr;
        if (calls.fetch_add(1) == 0) {
            released.wait();
            return E_ACCESSDENIED;
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    });
    ASSERT_TRUE(connection);
    ASSERT_TRUE(SendAll(pair.ours, CreateFrame(1) + CreateFrame(2) + CreateFrame(3)));
    std::vector<uint64_t> answered;
    for (int i = 0; i < 2; ++i) {
        wire::Message reply;
        ASSERT_TRUE(ReadFrame(pair.ours, &reply)) << "a request waits behind the blocked one";
        EXPECT_EQ(reply.hr, CLASS_E_CLASSNOTAVAILABLE);
        answered.push_back(reply.request);
    }
    EXPECT_NE(answered[0], answered[1]);
    letGo.set_value();
    wire::Message last;
    ASSERT_TRUE(ReadFrame(pair.ours, &last));
    EXPECT_EQ(last.hr, E_ACCESSDENIED);
    EXPECT_EQ(answered[0] + answered[1] + last.request, 6u);
    connection->Close();
}

TEST(Reading, PeerClosingWhileNobodyReadsFailsTheNextCallAndClosesTheConnection) {
    // Nothing is asked of the peer when it goes; the connection notices its end all the same.
    for (bool apartment : {false, true}) {
        SocketPair pair;
        ASSERT_GE(pair.ours, 0);
        std::optional<ApartmentScope> scope;
        if (apartment) scope.emplace(ApartmentKind::kSingleThreaded);
        auto connection = remoting::Connection::Start(pair.theirs);
        ASSERT_TRUE(connection);
        ::close(pair.ours);
        pair.ours = -1;
        auto end = Clock::now() + std::chrono::seconds(20);
        while (connection->IsOpen() && Clock::now() < end) {
            if (apartment) {
                WaitForIncomingCalls(std::chrono::milliseconds(20));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        EXPECT_FALSE(connection->IsOpen()) << (apartment ? "apartment" : "reader threads");
        Ptr<IUnknown> object;
        EXPECT_EQ(connection->CreateObject(kSomeClass, IUnknown::kIid, object.PutVoid()), RPC_E_SERVER_UNAVAILABLE);
    }
}

TEST(Reading, GarbageAfterAWholeFrameDropsThePeerButTheFrameCounts) {
    // A reply and then bytes of no protocol in one piece: the waiting caller gets its reply, and
    // the connection closes on what follows.
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    auto connection = remoting::Connection::Start(pair.theirs);
    ASSERT_TRUE(connection);
    std::thread peer([&] {
        wire::Message request;
        if (ReadFrame(pair.ours, &request)) SendAll(pair.ours, ReplyFrame(request.request, E_ACCESSDENIED) + "GARBAGE!");
    });
    Ptr<IUnknown> object;
    EXPECT_EQ(connection->CreateObject(kSomeClass, IUnknown::kIid, object.PutVoid()), E_ACCESSDENIED);
    peer.join();
    auto end = Clock::now() + std::chrono::seconds(20);
    while (connection->IsOpen() && Clock::now() < end) {
        // the next caller reads the garbage, or a reader thread does
        connection->CreateObject(kSomeClass, IUnknown::kIid, object.PutVoid());
    }
    EXPECT_FALSE(connection->IsOpen());
}

TEST(Reading, ClosedConnectionsGiveTheirReaderThreadsBack) {
    // Far more connections, one after another, than there may be threads for calls: each one's
    // reader threads end with it, so the next can start.
    const size_t rounds = 3 * apartment_detail::kMaxCallThreads;
    for (size_t i = 0; i < rounds; ++i) {
        SocketPair pair;
        ASSERT_GE(pair.ours, 0);
        auto connection = remoting::Connection::Start(pair.theirs);
        ASSERT_TRUE(connection) << "round " << i;
        std::weak_ptr<remoting::Connection> gone = connection;
        connection->Close();
        connection.reset();
        auto end = Clock::now() + std::chrono::seconds(20);
        while (!gone.expired() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(gone.expired()) << "round " << i;
    }
}

bool ClosedByPeer(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

// Waits until the connection has received `count` bytes in all.
bool WaitForReceived(remoting::Connection& connection, size_t count) {
    auto end = Clock::now() + std::chrono::seconds(20);
    while (connection.Received().received < count && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return connection.Received().received >= count;
}

TEST(Reading, BufferGrowsWithTheBytesThatCameNotWithWhatTheHeaderAnnounces) {
    // A frame just below the limit arrives in pieces: the room held never exceeds twice what came
    // (and a piece); once the frame is handled, the room goes back to a piece.
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    auto connection = remoting::Connection::Start(pair.theirs, [](const CLSID&, const IID&, void** out) -> HRESULT {
        *out = nullptr;
        return E_FAIL;
    });
    ASSERT_TRUE(connection);
    wire::Message call;
    call.type = wire::MessageType::kCall;
    call.request = 5;
    call.object = 77;  // no such object: answered RPC_E_DISCONNECTED
    call.iid = IUnknown::kIid;
    wire::Value text;
    text.plain = VARIANT::String(std::u16string((wire::kMaxBodySize - 1024) / 2, u'x'));
    call.values.push_back(std::move(text));
    const std::string frame = wire::EncodeFrame(call);
    constexpr size_t kPiece = 64 * 1024;
    for (size_t sent = 0; sent < frame.size();) {
        size_t piece = std::min<size_t>(256 * 1024, frame.size() - sent);
        ASSERT_TRUE(SendAll(pair.ours, frame.substr(sent, piece)));
        sent += piece;
        ASSERT_TRUE(WaitForReceived(*connection, sent));
        EXPECT_LE(connection->Received().buffer, 2 * sent + kPiece) << "after " << sent << " bytes";
    }
    wire::Message reply;
    ASSERT_TRUE(ReadFrame(pair.ours, &reply));
    EXPECT_EQ(reply.hr, RPC_E_DISCONNECTED);
    wire::Message release;
    release.type = wire::MessageType::kRelease;
    release.object = 77;
    release.count = 1;
    ASSERT_TRUE(SendAll(pair.ours, wire::EncodeFrame(release)));
    ASSERT_TRUE(WaitForReceived(*connection, frame.size() + wire::EncodeFrame(release).size()));
    EXPECT_LE(connection->Received().buffer, kPiece);
    connection->Close();
}

TEST(Reading, FrameBegunAndNotFinishedInTimeClosesItsConnection) {
    // Each half frame goes to a connection of its own after a whole frame went to another: the
    // half ones are closed at their deadline, the one whose frame was whole stays.
    remoting::SetFrameDeadline(std::chrono::milliseconds(300));
    const std::string whole = CreateFrame(1);
    const std::string halves[] = {
        whole.substr(0, 3),                           // part of a header
        whole.substr(0, wire::kHeaderSize),           // a header alone
        whole.substr(0, whole.size() - 1),            // all but the last byte
        whole + whole.substr(0, wire::kHeaderSize + 2),  // a whole frame, then the next begun
    };
    for (const std::string& half : halves) {
        SCOPED_TRACE(testing::PrintToString(half.size()));
        auto answer = [](const CLSID&, const IID&, void** out) -> HRESULT {
            *out = nullptr;
            return E_FAIL;
        };
        SocketPair good;
        SocketPair stalled;
        ASSERT_GE(good.ours, 0);
        ASSERT_GE(stalled.ours, 0);
        auto kept = remoting::Connection::Start(good.theirs, answer);
        auto cut = remoting::Connection::Start(stalled.theirs, answer);
        ASSERT_TRUE(kept && cut);
        ASSERT_TRUE(SendAll(good.ours, whole));
        wire::Message reply;
        ASSERT_TRUE(ReadFrame(good.ours, &reply));
        ASSERT_TRUE(SendAll(stalled.ours, half));
        if (half.size() > whole.size()) {
            EXPECT_TRUE(ReadFrame(stalled.ours, &reply)) << "the whole one is answered";
        }
        EXPECT_TRUE(ClosedByPeer(stalled.ours));
        EXPECT_TRUE(kept->IsOpen());
        EXPECT_FALSE(cut->IsOpen());
        kept->Close();
    }
    remoting::SetFrameDeadline(remoting::kFrameDeadline);
}

}  // namespace
}  // namespace mcom
