// The bounds of the call machinery: threads for calls, connections, and work that throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/mcom/mcom.h"
#include "platform/mcom/wire.h"

namespace mcom {
namespace {

using Clock = std::chrono::steady_clock;

// Work that waits until the gate opens.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    size_t waiting = 0;

    void Pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --waiting;
        changed.notify_all();
    }
    bool WaitForWaiting(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= count; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    size_t Waiting() {
        std::lock_guard lock(mutex);
        return waiting;
    }
    bool WaitForNoneWaiting() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 0; });
    }
};

TEST(CallThreads, AreBoundedAndRefusedWorkIsReported) {
    Gate gate;
    size_t started = 0;
    // Fill every place for calls (idle threads of earlier work hold none).
    while (started < apartment_detail::kMaxCallThreads && apartment_detail::RunOnOwnThread([&] { gate.Pass(); }))
        ++started;
    EXPECT_EQ(started, apartment_detail::kMaxCallThreads);
    ASSERT_TRUE(gate.WaitForWaiting(started));
    std::atomic<bool> ran{false};
    EXPECT_FALSE(apartment_detail::RunOnOwnThread([&] { ran = true; }));
    gate.Open();
    ASSERT_TRUE(gate.WaitForNoneWaiting());
    // Threads are free again (idle ones take the work).
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(apartment_detail::RunOnOwnThread([&] { ++done; }));
    auto end = Clock::now() + std::chrono::seconds(20);
    while (done.load() < 8 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), 8);
    EXPECT_FALSE(ran.load());
}

TEST(CallThreads, WorkThatThrowsEndsNeitherTheThreadNorTheProcess) {
    std::atomic<int> after{0};
    ASSERT_TRUE(apartment_detail::RunOnOwnThread([] { throw std::runtime_error("served member"); }));
    ASSERT_TRUE(apartment_detail::RunOnOwnThread([] { throw 7; }));
    ASSERT_TRUE(apartment_detail::RunOnOwnThread([&] { ++after; }));
    auto end = Clock::now() + std::chrono::seconds(20);
    while (after.load() == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(after.load(), 1);

    // The same in a single-threaded apartment's queue.
    ApartmentScope apartment(ApartmentKind::kSingleThreaded);
    auto queue = apartment_detail::CurrentSingleThreaded();
    ASSERT_TRUE(queue);
    int ran = 0;
    ASSERT_TRUE(queue->Post([] { throw std::logic_error("event sink"); }));
    ASSERT_TRUE(queue->Post([&] { ++ran; }));
    EXPECT_EQ(ProcessIncomingCalls(), 2u);
    EXPECT_EQ(ran, 1);
}

bool ClosedByPeer(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

TEST(Connections, AreBoundedAndOneBeyondTheBoundIsClosed) {
    std::vector<std::shared_ptr<remoting::Connection>> open;
    std::vector<int> peers;
    for (size_t i = 0; i <= remoting::kMaxConnections; ++i) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        peers.push_back(ends[1]);
        auto connection = remoting::Connection::Start(ends[0]);
        if (!connection) break;
        open.push_back(std::move(connection));
    }
    // Other connections of this process may already count.
    EXPECT_LE(open.size(), remoting::kMaxConnections);
    EXPECT_GE(open.size(), remoting::kMaxConnections - 4);
    EXPECT_TRUE(ClosedByPeer(peers.back())) << "the refused socket is closed";
    EXPECT_TRUE(open.back()->IsOpen());

    // A connection that ends makes room for the next.
    open.front()->Close();
    std::shared_ptr<remoting::Connection> again;
    int ends[2] = {-1, -1};
    auto end = Clock::now() + std::chrono::seconds(20);
    while (!again && Clock::now() < end) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        again = remoting::Connection::Start(ends[0]);
        if (!again) {
            ::close(ends[1]);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(again);
    if (again) {
        peers.push_back(ends[1]);
        again->Close();
    }
    for (auto& connection : open) connection->Close();
    for (int fd : peers) ::close(fd);
}

std::string CreateFrame(uint64_t request) {
    wire::Message create;
    create.type = wire::MessageType::kCreate;
    create.request = request;
    create.iid = IUnknown::kIid;
    return wire::EncodeFrame(create);
}

// The result of the next reply on fd.
HRESULT ReplyResult(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0) return E_UNEXPECTED;
    uint8_t head[wire::kHeaderSize];
    wire::Header header;
    if (::recv(fd, head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head) ||
        !wire::DecodeHeader({head, sizeof head}, &header))
        return E_UNEXPECTED;
    std::vector<uint8_t> body(header.bodySize);
    wire::Message reply;
    if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()) ||
        !wire::DecodeBody(body, &reply))
        return E_UNEXPECTED;
    return reply.hr;
}

// Starts an accepted connection while the process has room for one more, without taking the
// place of another: null at the bound (fd closed, as Start does).
std::shared_ptr<remoting::Connection> StartWhileThereIsRoom(int fd, remoting::Connection::CreateHandler onCreate) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Not accepted (no handler): refused at the bound, never in another's place.
    auto probe = remoting::Connection::Start(ends[0]);
    ::close(ends[1]);
    if (!probe) {
        ::close(fd);
        return nullptr;
    }
    probe->Close();
    std::weak_ptr<remoting::Connection> gone = probe;
    probe.reset();
    auto end = Clock::now() + std::chrono::seconds(20);
    while (!gone.expired() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return remoting::Connection::Start(fd, std::move(onCreate));
}

TEST(Connections, AtTheBoundTheirCallsHaveEveryPlaceOfTheBudget) {
    // As many connections as the process allows, each with calls that block in this process, as
    // many calls in all as there are places: a connection's reader threads take none of them, so
    // every call is served, and only the one beyond the budget is refused.
    Gate gate;
    auto onCreate = [&](const CLSID&, const IID&, void** out) -> HRESULT {
        *out = nullptr;
        gate.Pass();
        return E_ACCESSDENIED;
    };
    std::vector<std::shared_ptr<remoting::Connection>> open;
    std::vector<int> peers;
    // Connections of earlier tests may still be on their way out.
    auto end = Clock::now() + std::chrono::seconds(20);
    while (open.size() < remoting::kMaxConnections && Clock::now() < end) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        auto connection = StartWhileThereIsRoom(ends[0], onCreate);
        if (!connection) {
            ::close(ends[1]);
            if (open.size() >= remoting::kMaxConnections - 4) break;  // others of this process may count
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        open.push_back(std::move(connection));
        peers.push_back(ends[1]);
    }
    ASSERT_GE(open.size(), remoting::kMaxConnections - 4);
    std::vector<size_t> calls(peers.size(), 0);
    for (size_t i = 0; i < apartment_detail::kMaxCallThreads; ++i) ++calls[i % peers.size()];
    for (size_t p = 0; p < peers.size(); ++p) {
        std::string frames;
        for (size_t c = 0; c < calls[p]; ++c) frames += CreateFrame(c + 1);
        ASSERT_EQ(::send(peers[p], frames.data(), frames.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frames.size()));
    }
    // Until every call waits in the gate, or one of them was answered (refused) instead.
    auto answered = [&] {
        std::vector<pollfd> ready;
        for (int fd : peers) ready.push_back(pollfd{fd, POLLIN, 0});
        return ::poll(ready.data(), ready.size(), 10) > 0;
    };
    bool refused = false;
    end = Clock::now() + std::chrono::seconds(20);
    while (gate.Waiting() < apartment_detail::kMaxCallThreads && !refused && Clock::now() < end) refused = answered();
    EXPECT_FALSE(refused) << "calls were refused with " << gate.Waiting() << " waiting";
    EXPECT_EQ(gate.Waiting(), apartment_detail::kMaxCallThreads);
    // One more is beyond the budget.
    ASSERT_GT(::send(peers[0], CreateFrame(99).data(), CreateFrame(99).size(), MSG_NOSIGNAL), 0);
    EXPECT_EQ(ReplyResult(peers[0]), RPC_E_SERVERCALL_RETRYLATER);
    gate.Open();
    for (size_t p = 0; p < peers.size(); ++p)
        for (size_t c = 0; c < calls[p]; ++c) EXPECT_EQ(ReplyResult(peers[p]), E_ACCESSDENIED) << p;
    for (auto& connection : open) connection->Close();
    for (int fd : peers) ::close(fd);
}

TEST(Connections, AFullServerMakesRoomByClosingTheOldestThatHoldsNothing) {
    // Accepted connections up to the bound; the one beyond takes the place of the oldest that
    // holds nothing (idle, or with half a frame sent); one with a call in flight stays. When every
    // connection has a call in flight, the one beyond is refused.
    Gate gate;
    auto onCreate = [&](const CLSID&, const IID&, void** out) -> HRESULT {
        *out = nullptr;
        gate.Pass();
        return E_ACCESSDENIED;
    };
    enum class Kind { kIdle, kHalfFrame, kBusy };
    struct Case {
        const char* name;
        std::vector<Kind> oldest;  // the first connections; the rest are busy
        long closed;               // index of the connection closed for the newcomer, -1: refused
    };
    const Case cases[] = {
        {"oldest idle", {Kind::kIdle, Kind::kIdle}, 0},
        {"oldest half frame", {Kind::kHalfFrame, Kind::kIdle}, 0},
        {"oldest busy, next idle", {Kind::kBusy, Kind::kIdle}, 1},
        {"all busy", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<remoting::Connection>> open;
        std::vector<int> peers;
        size_t busy = 0;
        auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            int ends[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            auto connection = StartWhileThereIsRoom(ends[0], onCreate);
            if (!connection) {
                ::close(ends[1]);
                break;
            }
            Kind kind = open.size() < c.oldest.size() ? c.oldest[open.size()] : Kind::kBusy;
            if (kind == Kind::kBusy) {
                ASSERT_GT(::send(ends[1], CreateFrame(1).data(), CreateFrame(1).size(), MSG_NOSIGNAL), 0);
                ++busy;
                ASSERT_TRUE(gate.WaitForWaiting(busy));
            } else if (kind == Kind::kHalfFrame) {
                ASSERT_GT(::send(ends[1], CreateFrame(1).data(), 5, MSG_NOSIGNAL), 0);
            }
            open.push_back(std::move(connection));
            peers.push_back(ends[1]);
        }
        ASSERT_GE(open.size(), remoting::kMaxConnections - 4);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        auto newcomer = remoting::Connection::Start(ends[0], onCreate);
        EXPECT_EQ(static_cast<bool>(newcomer), c.closed >= 0);
        if (c.closed >= 0) {
            EXPECT_TRUE(ClosedByPeer(peers[static_cast<size_t>(c.closed)]));
            for (size_t i = 0; i < open.size(); ++i)
                EXPECT_EQ(open[i]->IsOpen(), i != static_cast<size_t>(c.closed)) << i;
        } else {
            EXPECT_TRUE(ClosedByPeer(ends[1])) << "the refused socket is closed";
        }
        gate.Open();
        ASSERT_TRUE(gate.WaitForNoneWaiting());
        gate.open = false;
        if (newcomer) newcomer->Close();
        ::close(ends[1]);
        std::vector<std::weak_ptr<remoting::Connection>> gone;
        for (auto& connection : open) {
            connection->Close();
            gone.push_back(connection);
        }
        open.clear();
        for (int fd : peers) ::close(fd);
        auto closing = Clock::now() + std::chrono::seconds(20);
        for (auto& weak : gone)
            while (!weak.expired() && Clock::now() < closing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace
}  // namespace mcom
