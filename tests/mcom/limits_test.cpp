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
    bool WaitForNoneWaiting() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 0; });
    }
};

TEST(CallThreads, AreBoundedAndRefusedWorkIsReported) {
    Gate gate;
    size_t started = 0;
    // Idle threads of earlier work count toward the bound too: fill it.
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

}  // namespace
}  // namespace mcom
