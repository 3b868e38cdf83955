// Round trips of calls between processes over the Unix socket, against a raw Unix-socket echo of
// the same bytes, in one run: a property read (client -> server) and an event with two strings
// (server -> client sink). The server's class is registered in this process and reached through
// its socket, so every call crosses the socket, the frame codec, the proxies and the stubs.
// After the run the ratios (stand-in time / echo time) and the calls per second are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/mcom/mcom.h"
#include "platform/mcom/wire.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "tests/mcom/contract_fakes.h"

namespace {

using namespace mcom;

constexpr CLSID kBenchClsid = MakeGuid("{2F7A1C55-8E03-4B9D-A6C4-71D0E35B9F42}");
const std::u16string kVersion = u"Zelvik Dorvan V 4.2.25";

fakes::Zelvik* g_serverObject = nullptr;  // the object behind the proxy, to raise events on

class BenchObject : public fakes::Zelvik {
public:
    BenchObject() {
        g_serverObject = this;
        text["zelvikVersion"] = kVersion;
    }
};

struct Setup {
    Ptr<IZelvik> server;
    Ptr<Object<fakes::EventSink>> sink;

    Setup() {
        char folder[] = "/tmp/mcom-bench-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        ::setenv("XDG_RUNTIME_DIR", folder, 1);
        Ptr<IClassFactory> factory;
        uint32_t cookie = 0;
        if (Failed(MakeClassFactory<BenchObject>(&factory)) ||
            Failed(RegisterClassObject(kBenchClsid, factory.Get(), kRegisterMultipleUse, &cookie)) ||
            Failed(ActivateObject(kBenchClsid, kContextLocalServer, &server)))
            std::abort();
        Ptr<IConnectionPointContainer> container;
        Ptr<IConnectionPoint> point;
        uint32_t adviseCookie = 0;
        if (Failed(server.As(&container)) || Failed(container->FindConnectionPoint(IID__IZelvikEvents, point.Put())) ||
            Failed(MakeObject<fakes::EventSink>(&sink)) || Failed(point->Advise(sink->Identity(), &adviseCookie)))
            std::abort();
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

void Record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration elapsed) {
    double nanos = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations());
    g_nanosPerCall[name] = nanos;
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PropertyRead(benchmark::State& state) {
    Setup& setup = TheSetup();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Bstr version;
        if (setup.server->get_zelvikVersion(version.Put()) != S_OK) state.SkipWithError("call failed");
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
    std::lock_guard lock(TheSetup().sink->mutex);
    TheSetup().sink->events.clear();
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

BENCHMARK(BM_PropertyRead)->UseRealTime();
BENCHMARK(BM_RawEchoPropertyRead)->UseRealTime();
BENCHMARK(BM_EventTwoStrings)->UseRealTime();
BENCHMARK(BM_RawEchoEvent)->UseRealTime();

void PrintRatio(const char* what, const std::string& ours, const std::string& echo) {
    if (!g_nanosPerCall.count(ours) || !g_nanosPerCall.count(echo)) return;
    double a = g_nanosPerCall[ours];
    double b = g_nanosPerCall[echo];
    std::printf("%-14s %9.0f calls/s (%.1f us)  echo %9.0f/s (%.1f us)  ratio %.1fx\n", what, 1e9 / a, a / 1000,
                1e9 / b, b / 1000, a / b);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    PrintRatio("property read", "property", "echo-property");
    PrintRatio("event", "event", "echo-event");
    benchmark::Shutdown();
    return 0;
}
