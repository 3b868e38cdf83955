// Round trips of calls between processes over the Unix socket, against a raw Unix-socket echo of
// the same bytes, in one run: a property read (client -> server) and an event with two strings
// (server -> client sink). The server's class is registered in this process and reached through
// its socket, so every call crosses the socket, the frame codec, the proxies and the stubs. The
// sink lives in a single-threaded apartment running its event loop, as the desktop program's does;
// each client has a connection of its own, as a client process has.
// After the run the ratios (stand-in time / echo time) and the calls per second are printed,
// also for 8 client threads calling at once (each with a connection of its own) against 8 echo
// pairs. The program then runs itself again with the process pinned to one CPU, since the ratio
// swings with where the threads run (MCOM_BENCH_PINNED=1 marks that run; the CPU is the last one
// the process may use). The parts of a round trip are measured alone for the timing breakdown:
// the frame codec of both frames, and a wake-up of another thread (condition variable ping-pong).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/mcom/endpoint.h"
#include "platform/mcom/mcom.h"
#include "platform/mcom/remoting.h"
#include "platform/mcom/wire.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "tests/mcom/contract_fakes.h"
#include "bench_support.h"

namespace {

using namespace mcom;

constexpr CLSID kBenchClsid = MakeGuid("{2F7A1C55-8E03-4B9D-A6C4-71D0E35B9F42}");
const std::u16string kVersion = u"Zelvik Dorvan V 4.2.25";

fakes::Zelvik* g_serverObject = nullptr;  // the object behind the desktop thread's proxy, to raise events on

class BenchObject : public fakes::Zelvik {
public:
    BenchObject() {
        if (g_serverObject == nullptr) g_serverObject = this;  // the first is the desktop thread's
        text["zelvikVersion"] = kVersion;
    }
};

// A client of its own connection, as a separate client process has.
Ptr<IZelvik> ClientWithOwnConnection() {
    std::string error;
    int fd = endpoint::Connect(endpoint::SocketPath(kBenchClsid, &error));
    if (fd < 0) std::abort();
    auto connection = remoting::Connection::Start(fd);
    Ptr<IZelvik> client;
    if (!connection || Failed(connection->CreateObject(kBenchClsid, IID_IZelvik, client.PutVoid()))) std::abort();
    return client;
}

// The desktop program's side: a single-threaded apartment that activates the server, holds the
// event sink and runs its event loop (poll on the apartment's descriptor, then the incoming calls).
class DesktopThread {
public:
    DesktopThread() : stop_(::eventfd(0, EFD_CLOEXEC)) {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { Run(ready); });
        started.wait();
    }
    Ptr<Object<fakes::EventSink>> sink;

private:
    void Run(std::promise<void>& ready) {
        ApartmentScope apartment(ApartmentKind::kSingleThreaded);
        Ptr<IZelvik> server;
        Ptr<IConnectionPointContainer> container;
        Ptr<IConnectionPoint> point;
        uint32_t adviseCookie = 0;
        if (Failed(ActivateObject(kBenchClsid, kContextLocalServer, &server)) || Failed(server.As(&container)) ||
            Failed(container->FindConnectionPoint(IID__IZelvikEvents, point.Put())) ||
            Failed(MakeObject<fakes::EventSink>(&sink)) || Failed(point->Advise(sink->Identity(), &adviseCookie)))
            std::abort();
        ready.set_value();
        pollfd waits[2] = {{ApartmentEventFd(), POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (::poll(waits, 2, -1) < 0) continue;
            if (waits[1].revents != 0) break;
            ProcessIncomingCalls();
        }
    }

    int stop_;
    std::thread thread_;
};

struct Setup {
    Ptr<IZelvik> server;
    DesktopThread* desktop = nullptr;  // lives until the process ends

    Setup() {
        char folder[] = "/tmp/mcom-bench-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        ::setenv("XDG_RUNTIME_DIR", folder, 1);
        Ptr<IClassFactory> factory;
        uint32_t cookie = 0;
        if (Failed(MakeClassFactory<BenchObject>(&factory)) ||
            Failed(RegisterClassObject(kBenchClsid, factory.Get(), kRegisterMultipleUse, &cookie)))
            std::abort();
        desktop = new DesktopThread;
        server = ClientWithOwnConnection();
    }
};

Setup& TheSetup() {
    static Setup* setup = new Setup;
    return *setup;
}

// The frames of the two calls, for the echo of the same bytes.
std::pair<size_t, size_t> PropertyReadFrames() {
    wire::Message call;
    call.type = wire::MessageType::kCall;
    call.iid = IID_IZelvik;
    call.values.resize(1);
    wire::Message reply;
    reply.type = wire::MessageType::kReply;
    reply.values.resize(1);
    reply.values[0].plain = VARIANT::String(kVersion);
    return {wire::EncodeFrame(call).size(), wire::EncodeFrame(reply).size()};
}

std::pair<size_t, size_t> EventFrames() {
    wire::Message call;
    call.type = wire::MessageType::kCall;
    call.iid = IID__IZelvikEvents;
    call.values.resize(6);
    for (int i = 0; i < 4; ++i) call.values[i].plain = VARIANT::I4(i);
    call.values[4].plain = VARIANT::String(u"invoice-0001.xml");
    call.values[5].plain = VARIANT::String(u"Die Rechnung wurde gesendet.");
    wire::Message reply;
    reply.type = wire::MessageType::kReply;
    reply.values.resize(6);
    return {wire::EncodeFrame(call).size(), wire::EncodeFrame(reply).size()};
}

std::map<std::string, double> g_nanosPerCall;
std::mutex g_recordMutex;

// Time per call; with several threads, the wall time over the calls of all of them.
void Record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration elapsed) {
    double nanos = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations());
    if (state.threads() > 1) {
        std::lock_guard lock(g_recordMutex);
        std::string key = name + "-x" + std::to_string(state.threads());
        double perCall = nanos / static_cast<double>(state.threads());
        if (state.thread_index() == 0 || !g_nanosPerCall.count(key)) g_nanosPerCall[key] = perCall;
        else g_nanosPerCall[key] = std::max(g_nanosPerCall[key], perCall);
    } else {
        g_nanosPerCall[name] = nanos;
    }
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A client of its own per thread.
Ptr<IZelvik> ClientOfThread(benchmark::State& state) {
    static std::mutex mutex;
    static std::vector<Ptr<IZelvik>> clients;
    std::lock_guard lock(mutex);
    if (state.threads() == 1) return TheSetup().server;
    while (clients.size() <= static_cast<size_t>(state.thread_index())) clients.push_back(ClientWithOwnConnection());
    return clients[static_cast<size_t>(state.thread_index())];
}

void BM_PropertyRead(benchmark::State& state) {
    TheSetup();
    Ptr<IZelvik> client = ClientOfThread(state);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Bstr version;
        if (client->get_zelvikVersion(version.Put()) != S_OK) state.SkipWithError("call failed");
        benchmark::DoNotOptimize(version.Get());
    }
    Record(state, "property", std::chrono::steady_clock::now() - start);
}

void BM_EventTwoStrings(benchmark::State& state) {
    TheSetup();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (g_serverObject->Fire(mlInfo, mcModule, moPSender, 7, u"invoice-0001.xml",
                                 u"Die Rechnung wurde gesendet.") != S_OK)
            state.SkipWithError("event failed");
    }
    Record(state, "event", std::chrono::steady_clock::now() - start);
    std::lock_guard lock(TheSetup().desktop->sink->mutex);
    TheSetup().desktop->sink->events.clear();
}

// A call whose argument is far above the frame limit, refused before anything is sent.
void BM_OversizedArgumentRefused(benchmark::State& state) {
    Ptr<IZelvik> client = ClientOfThread(state);
    Bstr big(std::u16string(size_t{32} << 20, u'a'));  // 64 MiB
    for (auto _ : state) {
        if (client->put_inputDirectory(big.Get()) != RPC_E_MESSAGE_TOO_LARGE) state.SkipWithError("not refused");
    }
}

// The same bytes through a plain socket pair: request out, answer back.
void Echo(benchmark::State& state, std::pair<size_t, size_t> sizes, const std::string& name) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    std::thread peer([fd = ends[1], sizes] {
        std::string request(sizes.first, 'q');
        std::string answer(sizes.second, 'a');
        for (;;) {
            size_t got = 0;
            while (got < request.size()) {
                ssize_t n = ::recv(fd, request.data() + got, request.size() - got, 0);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) return;
        }
    });
    std::string request(sizes.first, 'q');
    std::string answer(sizes.second, 'a');
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ::send(ends[0], request.data(), request.size(), MSG_NOSIGNAL);
        size_t got = 0;
        while (got < answer.size()) {
            ssize_t n = ::recv(ends[0], answer.data() + got, answer.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    Record(state, name, std::chrono::steady_clock::now() - start);
    ::shutdown(ends[0], SHUT_RDWR);
    peer.join();
    ::close(ends[0]);
    ::close(ends[1]);
}

void BM_RawEchoPropertyRead(benchmark::State& state) { Echo(state, PropertyReadFrames(), "echo-property"); }
void BM_RawEchoEvent(benchmark::State& state) { Echo(state, EventFrames(), "echo-event"); }

// Encoding and decoding both frames of a property read, as the two ends do.
void BM_FrameCodec(benchmark::State& state) {
    wire::Message call;
    call.type = wire::MessageType::kCall;
    call.iid = IID_IZelvik;
    call.values.resize(1);
    wire::Message reply;
    reply.type = wire::MessageType::kReply;
    reply.values.resize(1);
    reply.values[0].plain = VARIANT::String(kVersion);
    for (auto _ : state) {
        for (const wire::Message* message : {&call, &reply}) {
            std::string frame = wire::EncodeFrame(*message);
            wire::Message decoded;
            auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
            if (!wire::DecodeBody({bytes + wire::kHeaderSize, frame.size() - wire::kHeaderSize}, &decoded))
                state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(decoded);
        }
    }
}

// One thread wakes another and waits to be woken back: two wake-ups per iteration.
void BM_ThreadWakeups(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t turn = 0;
    bool stop = false;
    std::thread peer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || turn % 2 == 1; });
            if (stop) return;
            ++turn;
            changed.notify_all();
        }
    });
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        ++turn;
        changed.notify_all();
        changed.wait(lock, [&] { return turn % 2 == 0; });
    }
    Record(state, "wakeups", std::chrono::steady_clock::now() - start);
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
    peer.join();
}

BENCHMARK(BM_PropertyRead)->UseRealTime();
BENCHMARK(BM_RawEchoPropertyRead)->UseRealTime();
BENCHMARK(BM_EventTwoStrings)->UseRealTime();
BENCHMARK(BM_RawEchoEvent)->UseRealTime();
BENCHMARK(BM_PropertyRead)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawEchoPropertyRead)->Threads(8)->UseRealTime();
BENCHMARK(BM_FrameCodec);
BENCHMARK(BM_ThreadWakeups)->UseRealTime();
BENCHMARK(BM_OversizedArgumentRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatio(const char* what, const std::string& ours, const std::string& echo) {
    if (!g_nanosPerCall.count(ours) || !g_nanosPerCall.count(echo)) return;
    double a = g_nanosPerCall[ours];
    double b = g_nanosPerCall[echo];
    std::printf("%-14s %9.0f calls/s (%.1f us)  echo %9.0f/s (%.1f us)  ratio %.1fx\n", what, 1e9 / a, a / 1000,
                1e9 / b, b / 1000, a / b);
}

}  // namespace

int main(int argc, char** argv) {
    benchsupport::AnswerHelp(argc, argv);
    std::vector<char*> arguments(argv, argv + argc + 1);  // before the library takes its flags out
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bool pinned = std::getenv("MCOM_BENCH_PINNED") != nullptr;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("%s\n", pinned ? "-- pinned to one CPU --" : "-- unpinned --");
    PrintRatio("property read", "property", "echo-property");
    PrintRatio("event", "event", "echo-event");
    PrintRatio("8 clients", "property-x8", "echo-property-x8");
    if (g_nanosPerCall.count("wakeups"))
        std::printf("two thread wake-ups %.1f us\n", g_nanosPerCall["wakeups"] / 1000);
    benchmark::Shutdown();
    std::fflush(stdout);
    if (pinned) return 0;
    // The same run again in a process pinned to one CPU (it inherits the arguments).
    ::setenv("MCOM_BENCH_PINNED", "1", 1);
    pid_t child = ::fork();
    if (child == 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            int last = -1;
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) last = cpu;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(last, &one);
            ::sched_setaffinity(0, sizeof one, &one);
        }
        ::execv("/proc/self/exe", arguments.data());
        ::_exit(127);
    }
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    return 0;
}
