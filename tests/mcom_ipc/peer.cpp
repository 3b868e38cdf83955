// The peer program of the tests.
//   (any arguments with -Embedding)    the test server: serves peer::kClsid until idle
//   client hold [sinks]                activates, advises a sink (or that many), prints the
//                                      server's pid, waits for its standard input to end
//   client block                       activates, prints the server's pid, then calls Cancel, which
//                                      blocks in the server (the test kills this client meanwhile)
//   client calls <count>               activates, makes count rounds of calls with texts and events
//                                      of its own and checks each; prints "ok" or what went wrong
//   rawcreate <socket> [uid]           (after switching to uid) connects to the socket and asks for
//                                      an object with a hand-made frame; prints what happened
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/mcom/mcom.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "tests/mcom/contract_fakes.h"
#include "tests/mcom_ipc/peer_contract.h"
#include "platform/mcom/wire.h"

namespace {

using namespace mcom;

std::atomic<int> g_objects{0};

void Note(const std::string& line) {
    const char* log = std::getenv(peer::kLogVariable);
    if (log == nullptr) return;
    std::ofstream out(log, std::ios::app);
    out << line << "\n";
}

class TestObject;
std::mutex g_liveMutex;
std::vector<TestObject*> g_live;  // in the order they were made

// The test object: the contract's fake with a few members that exercise calls between processes.
class TestObject : public fakes::Zelvik {
public:
    TestObject() {
        ++g_objects;
        {
            std::lock_guard lock(g_liveMutex);
            g_live.push_back(this);
        }
        if (const char* limit = std::getenv(peer::kSinkLimitVariable)) {
            ConnectionPoint::SinkLimit bound;
            bound.perCall = std::chrono::milliseconds(std::atoi(limit));
            bound.onDropped = [](uint32_t cookie) { Note("dropped sink " + std::to_string(cookie)); };
            bound.onDroppedWith = [](uint32_t cookie, uint32_t missed) {
                Note("dropped sink " + std::to_string(cookie) + " with " + std::to_string(missed));
            };
            events.SetSinkLimit(std::move(bound));
        }
    }
    ~TestObject() override {
        --g_objects;
        std::lock_guard lock(g_liveMutex);
        g_live.erase(std::find(g_live.begin(), g_live.end(), this));
    }

    // An event during the call, on the calling thread.
    HRESULT Auto() override {
        return Fire(mlInfo, mcModule, moPSender, 1, u"auto.xml", u"during the call");
    }
    // An event with the given file name, during the call (the benchmark's event).
    HRESULT AutoOne(BSTR filename) override {
        return Fire(mlWarning, mcAsas, moPWriter, 2, filename, u"one file");
    }
    // Three events from a worker thread, after the call returned.
    HRESULT Send() override {
        Ptr<IUnknown> self(static_cast<IZelvik*>(this));
        std::thread([this, self] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int32_t code = 1; code <= 3; ++code) Fire(mlDebug, mcSystem, moPReader, code, u"", u"worker");
        }).detach();
        return S_OK;
    }
    // An event to the sinks of every object of the server, oldest object first; the result of
    // the last that failed.
    HRESULT Write() override {
        std::vector<Ptr<IUnknown>> objects;
        {
            std::lock_guard lock(g_liveMutex);
            for (TestObject* object : g_live) objects.emplace_back(static_cast<IZelvik*>(object));
        }
        HRESULT result = S_OK;
        for (auto& object : objects) {
            HRESULT hr = static_cast<TestObject*>(static_cast<IZelvik*>(object.Get()))
                             ->Fire(mlInfo, mcModule, moPWriter, 9, u"all.xml", u"to every object");
            if (Failed(hr)) result = hr;
        }
        return result;
    }
    // The server goes away in the middle of the call.
    HRESULT Read() override {
        Note("crash " + std::to_string(::getpid()));
        ::_exit(3);
    }
    HRESULT get_session(BSTR* p) override {
        if (p == nullptr) return E_POINTER;
        std::string text = "objects=" + std::to_string(g_objects.load());
        *p = BstrFromAnsi(text);
        return S_OK;
    }
    HRESULT get_updateMsg(BSTR* p) override {
        if (p == nullptr) return E_POINTER;
        *p = BstrFromAnsi(std::to_string(::getpid()));
        return S_OK;
    }
    // Members that end with an exception, as a setter parsing a malformed path may.
    HRESULT put_trustCenter(BSTR) override { throw std::runtime_error("malformed"); }
    HRESULT get_tcTel(BSTR*) override { throw 42; }
    // A result above the frame limit.
    HRESULT get_dvLog(BSTR* p) override {
        if (p == nullptr) return E_POINTER;
        *p = AllocBstr(std::u16string(peer::kOversizedLength, u'x'));
        return S_OK;
    }
    // An event above the frame limit, then a small one; the first event's result.
    HRESULT Check() override {
        std::u16string big(peer::kOversizedLength, u'y');
        HRESULT hr = Fire(mlError, mcModule, moPChecker, 7, u"big.xml", big.c_str());
        Fire(mlInfo, mcModule, moPChecker, 8, u"small.xml", u"after the big one");
        return hr;
    }
    // Blocks until the release file appears (or 30 s have passed).
    HRESULT Cancel() override {
        const char* release = std::getenv(peer::kReleaseVariable);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (release != nullptr && ::access(release, F_OK) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return S_OK;
    }
    IUnknown* FindInterface(const IID& iid) override {
        if (iid == peer::kPeerOnlyIid) return static_cast<IZelvik*>(this);
        return fakes::Zelvik::FindInterface(iid);
    }
};

int RunServer() {
    ApartmentScope apartment(ApartmentKind::kMultiThreaded);
    Note("start " + std::to_string(::getpid()));
    Ptr<IClassFactory> factory;
    if (Failed(MakeClassFactory<TestObject>(&factory))) return 1;
    uint32_t cookie = 0;
    if (Failed(RegisterClassObject(peer::kClsid, factory.Get(), kRegisterMultipleUse | kRegisterSuspended, &cookie)))
        return 2;
    if (Failed(ResumeClassObjects())) {
        RevokeClassObject(cookie);
        return 2;
    }
    const char* idleText = std::getenv(peer::kIdleVariable);
    auto idle = std::chrono::milliseconds(idleText ? std::atoi(idleText) : 2000);
    // Ends when the lock count has stayed 0 for the idle time.
    auto idleSince = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (ModuleLockCount() > 0) {
            idleSince = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - idleSince < idle) continue;
        SuspendClassObjects();
        if (ModuleLockCount() == 0) break;
        ResumeClassObjects();
    }
    RevokeClassObject(cookie);
    Note("stop " + std::to_string(::getpid()));
    return 0;
}

int RunHoldingClient(int sinkCount) {
    ApartmentScope apartment(ApartmentKind::kMultiThreaded);
    Ptr<IZelvik> server;
    HRESULT hr = ActivateObject(peer::kClsid, kContextLocalServer, &server);
    if (Failed(hr)) {
        std::printf("failed 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    Ptr<IConnectionPointContainer> container;
    Ptr<IConnectionPoint> point;
    if (Failed(server.As(&container)) || Failed(container->FindConnectionPoint(IID__IZelvikEvents, point.Put())))
        return 1;
    std::vector<Ptr<Object<fakes::EventSink>>> sinks(static_cast<size_t>(sinkCount));
    for (auto& sink : sinks) {
        uint32_t cookie = 0;
        if (Failed(MakeObject<fakes::EventSink>(&sink)) || Failed(point->Advise(sink->Identity(), &cookie))) return 1;
    }
    Bstr pid;
    server->get_updateMsg(pid.Put());
    std::printf("%s\n", pid.ToAnsi().c_str());
    std::fflush(stdout);
    char ignored;
    while (::read(0, &ignored, 1) > 0) {
    }
    return 0;
}

int RunBlockingClient() {
    ApartmentScope apartment(ApartmentKind::kMultiThreaded);
    Ptr<IZelvik> server;
    HRESULT hr = ActivateObject(peer::kClsid, kContextLocalServer, &server);
    if (Failed(hr)) {
        std::printf("failed 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    Bstr pid;
    server->get_updateMsg(pid.Put());
    std::printf("%s\n", pid.ToAnsi().c_str());
    std::fflush(stdout);
    hr = server->Cancel();
    std::printf("returned 0x%08X\n", static_cast<unsigned>(hr));
    return 0;
}

class CountingSink : public fakes::EventSink {};

int RunCallingClient(int rounds) {
    ApartmentScope apartment(ApartmentKind::kMultiThreaded);
    Ptr<IZelvik> server;
    HRESULT hr = ActivateObject(peer::kClsid, kContextLocalServer, &server);
    if (Failed(hr)) {
        std::printf("failed 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    Ptr<IConnectionPointContainer> container;
    Ptr<IConnectionPoint> point;
    Ptr<Object<CountingSink>> sink;
    uint32_t cookie = 0;
    if (Failed(server.As(&container)) || Failed(container->FindConnectionPoint(IID__IZelvikEvents, point.Put())) ||
        Failed(MakeObject<CountingSink>(&sink)) || Failed(point->Advise(sink->Identity(), &cookie))) {
        std::printf("advise failed\n");
        return 1;
    }
    const std::string mine = std::to_string(::getpid());
    for (int round = 0; round < rounds; ++round) {
        std::string text = mine + "/" + std::to_string(round);
        Bstr value = Bstr::FromAnsi(text);
        Bstr back;
        if (server->put_inputDirectory(value.Get()) != S_OK || server->get_inputDirectory(back.Put()) != S_OK ||
            back.ToAnsi() != text) {
            std::printf("round %d: text %s\n", round, back.ToAnsi().c_str());
            return 1;
        }
        // The event arrives during the call, with this round's file name.
        bool arrived = server->AutoOne(value.Get()) == S_OK && sink->Count() == static_cast<size_t>(round) + 1;
        if (arrived) {
            std::lock_guard lock(sink->mutex);
            arrived = sink->events.back().filename == value.View();
        }
        if (!arrived) {
            std::printf("round %d: event\n", round);
            return 1;
        }
    }
    point->Unadvise(cookie);
    std::printf("ok\n");
    return 0;
}

int RunRawCreate(const std::string& path, const char* uid) {
    if (uid != nullptr) {
        uid_t id = static_cast<uid_t>(std::atoi(uid));
        if (::setgid(id) != 0 || ::setuid(id) != 0) {
            std::printf("setuid-failed\n");
            return 1;
        }
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::printf("connect-failed %d\n", errno);
        return 0;
    }
    wire::Message create;
    create.type = wire::MessageType::kCreate;
    create.request = 1;
    create.clsid = peer::kClsid;
    create.iid = IUnknown::kIid;
    std::string frame = wire::EncodeFrame(create);
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char buffer[256];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    std::printf(got <= 0 ? "closed\n" : "reply\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "-Embedding") return RunServer();
    std::string mode = argc > 1 ? argv[1] : "";
    std::string what = argc > 2 ? argv[2] : "";
    if (mode == "client" && what == "block") return RunBlockingClient();
    if (mode == "client" && what == "calls" && argc > 3) return RunCallingClient(std::atoi(argv[3]));
    if (mode == "client") return RunHoldingClient(what == "hold" && argc > 3 ? std::atoi(argv[3]) : 1);
    if (mode == "rawcreate" && argc > 2) return RunRawCreate(argv[2], argc > 3 ? argv[3] : nullptr);
    std::fprintf(stderr, "usage: %s -Embedding | client hold | rawcreate <socket> [uid]\n", argv[0]);
    return 64;
}
